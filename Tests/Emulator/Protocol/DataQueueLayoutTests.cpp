#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DataQueueLayout.h"

using namespace CantorEmulator;
namespace Q = CantorEmulator::DataQueue;

namespace {

class DataQueueTest : public ::testing::Test {
protected:
    void Make(std::size_t size) {
        fMemory.assign(size + 4, 0);  // room to catch writes past the end
        fSize = size;
        ASSERT_TRUE(Q::Initialize(fMemory.data(), fSize));
    }
    Q::Status Put(std::uint32_t size, std::uint8_t fill) {
        std::vector<std::uint8_t> data(size, fill);
        return Q::Enqueue(fMemory.data(), fSize, data.data(), size);
    }
    // Takes one entry with the given capacity; answers its bytes.
    Q::Status Take(std::vector<std::uint8_t> &out, std::uint32_t capacity = 8192) {
        out.assign(capacity, 0);
        std::uint32_t size = capacity;
        auto status = Q::Dequeue(fMemory.data(), fSize, out.data(), &size);
        out.resize(status == Q::Status::kOk ? size : 0);
        fLastSize = size;
        return status;
    }
    std::uint32_t Word(int index) {
        std::uint32_t v;
        std::memcpy(&v, fMemory.data() + 4 * index, 4);
        return v;
    }
    std::vector<std::uint8_t> fMemory;
    std::size_t fSize = 0;
    std::uint32_t fLastSize = 0;
};

}  // namespace

TEST_F(DataQueueTest, HeaderAndFifoOrder) {
    Make(16384);
    EXPECT_EQ(Word(0), 16384u - Q::kHeaderSize);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(Take(out), Q::Status::kEmpty);
    ASSERT_EQ(Put(4, 1), Q::Status::kOk);
    ASSERT_EQ(Put(3, 2), Q::Status::kOk);
    EXPECT_EQ(Word(2), 8u + 8u);  // 4-byte size field each, 3 bytes padded to 4
    ASSERT_EQ(Take(out), Q::Status::kOk);
    EXPECT_EQ(out, std::vector<std::uint8_t>(4, 1));
    ASSERT_EQ(Take(out), Q::Status::kOk);
    EXPECT_EQ(out, std::vector<std::uint8_t>(3, 2));
    EXPECT_EQ(Take(out), Q::Status::kEmpty);
}

TEST_F(DataQueueTest, OversizeEntryStaysQueuedAndReportsItsSize) {
    Make(16384);
    ASSERT_EQ(Put(5000, 7), Q::Status::kOk);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(Take(out, 4004), Q::Status::kTooSmall);
    EXPECT_EQ(fLastSize, 5000u);
    std::uint32_t peek = 0;
    EXPECT_EQ(Q::Peek(fMemory.data(), fSize, &peek), Q::Status::kOk);
    EXPECT_EQ(peek, 5000u);
    std::uint32_t size = 0;
    EXPECT_EQ(Q::Dequeue(fMemory.data(), fSize, nullptr, &size), Q::Status::kOk);  // null drops it
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(Take(out), Q::Status::kEmpty);
}

TEST_F(DataQueueTest, WrapsAroundAndNeverFillsCompletely) {
    Make(Q::kHeaderSize + 64);
    std::vector<std::uint8_t> out;
    // Fill, drain, and refill so that entries cross the end of the area.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(Put(20, static_cast<std::uint8_t>(round)), Q::Status::kOk) << round;
        ASSERT_EQ(Put(12, static_cast<std::uint8_t>(round + 100)), Q::Status::kOk) << round;
        ASSERT_EQ(Take(out), Q::Status::kOk);
        EXPECT_EQ(out, std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(round)));
        ASSERT_EQ(Take(out), Q::Status::kOk);
        EXPECT_EQ(out, std::vector<std::uint8_t>(12, static_cast<std::uint8_t>(round + 100)));
    }
    // Two 24-byte slots fit in 64 bytes; a third 16-byte slot would make the
    // tail meet the head, which the producer never allows.
    ASSERT_EQ(Put(20, 1), Q::Status::kOk);
    ASSERT_EQ(Put(20, 2), Q::Status::kOk);
    EXPECT_EQ(Put(12, 3), Q::Status::kNoRoom);
    EXPECT_EQ(Put(100, 3), Q::Status::kNoRoom);
    EXPECT_EQ(fMemory[fSize], 0);  // nothing written past the mapping
}

TEST_F(DataQueueTest, CorruptHeaderIsDetected) {
    Make(256);
    std::vector<std::uint8_t> out;
    std::uint32_t bad = 9999;
    std::memcpy(fMemory.data() + 8, &bad, 4);  // tail beyond the area
    EXPECT_EQ(Take(out), Q::Status::kCorrupt);
    EXPECT_EQ(Put(4, 1), Q::Status::kCorrupt);
    Make(256);
    ASSERT_EQ(Put(4, 1), Q::Status::kOk);
    bad = 100000;  // entry size beyond the area
    std::memcpy(fMemory.data() + Q::kHeaderSize, &bad, 4);
    EXPECT_EQ(Take(out), Q::Status::kCorrupt);
    std::memcpy(fMemory.data(), &bad, 4);  // queue size that does not match the mapping
    EXPECT_EQ(Take(out), Q::Status::kCorrupt);
    EXPECT_FALSE(Q::Initialize(fMemory.data(), 4));
}
