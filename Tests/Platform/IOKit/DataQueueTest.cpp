// Dequeue rules of the data queue over memory laid out as the driver lays
// it out (the producer side is the emulator protocol's own enqueue).
#include <IOKit/IODataQueueClient.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DataQueueLayout.h"

namespace DQ = CantorEmulator::DataQueue;

namespace {

// Checks how the client side takes entries out of a data queue held in ordinary memory, with no
// driver or port involved. Make has to come first, as it sizes and initializes the memory; Put
// then enqueues as the producer, and the IODataQueue functions read the same bytes through
// Queue().
class IOKitDataQueue : public ::testing::Test {
protected:
    void Make(std::size_t mappingSize) {
        // One word more than the division gives covers sizes that are not a multiple of 4, and
        // 32-bit elements keep the queue's words aligned. fSize stays the exact byte count.
        fMemory.assign(mappingSize / 4 + 1, 0);
        fSize = mappingSize;
        ASSERT_TRUE(DQ::Initialize(fMemory.data(), fSize));
    }
    IODataQueueMemory *Queue() { return reinterpret_cast<IODataQueueMemory *>(fMemory.data()); }
    void Put(const std::vector<UInt8> &bytes) {
        ASSERT_EQ(DQ::Enqueue(fMemory.data(), fSize, bytes.data(), static_cast<std::uint32_t>(bytes.size())), DQ::Status::kOk);
    }
    std::vector<std::uint32_t> fMemory;
    std::size_t fSize = 0;
};

TEST_F(IOKitDataQueue, EmptyQueueAnswersUnderrunAndLeavesTheSize) {
    Make(256);
    UInt8 buffer[16];
    UInt32 size = sizeof buffer;
    EXPECT_FALSE(IODataQueueDataAvailable(Queue()));
    EXPECT_EQ(IODataQueuePeek(Queue()), nullptr);
    EXPECT_EQ(IODataQueueDequeue(Queue(), buffer, &size), kIOReturnUnderrun);
    EXPECT_EQ(size, sizeof buffer);
}

TEST_F(IOKitDataQueue, EntriesComeOutInOrderWithTheirSizes) {
    Make(256);
    Put({1, 0, 0});
    Put({4, 5, 6, 7, 8});
    ASSERT_TRUE(IODataQueueDataAvailable(Queue()));
    IODataQueueEntry *head = IODataQueuePeek(Queue());
    ASSERT_NE(head, nullptr);
    // Peeking does not remove the entry: the dequeue below returns the same three bytes.
    EXPECT_EQ(head->size, 3u);
    UInt8 buffer[16] = {};
    UInt32 size = sizeof buffer;
    ASSERT_EQ(IODataQueueDequeue(Queue(), buffer, &size), kIOReturnSuccess);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(buffer[0], 1);
    // Still 3 from the first entry, which would be too small for the next one of five bytes.
    size = sizeof buffer;
    ASSERT_EQ(IODataQueueDequeue(Queue(), buffer, &size), kIOReturnSuccess);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(buffer[4], 8);
    EXPECT_FALSE(IODataQueueDataAvailable(Queue()));
}

TEST_F(IOKitDataQueue, OversizeEntryAnswersNoSpaceWithItsSizeAndStaysQueued) {
    Make(256);
    Put(std::vector<UInt8>(100, 7));
    UInt8 buffer[64];
    UInt32 size = sizeof buffer;
    EXPECT_EQ(IODataQueueDequeue(Queue(), buffer, &size), kIOReturnNoSpace);
    EXPECT_EQ(size, 100u);
    EXPECT_TRUE(IODataQueueDataAvailable(Queue()));
    // Without a buffer the entry is dropped whatever its size.
    size = 0;
    EXPECT_EQ(IODataQueueDequeue(Queue(), nullptr, &size), kIOReturnSuccess);
    EXPECT_EQ(size, 100u);
    EXPECT_FALSE(IODataQueueDataAvailable(Queue()));
}

TEST_F(IOKitDataQueue, EntriesThatWrapAroundTheEndAreFoundAtTheStart) {
    Make(12 + 64);
    UInt8 buffer[64];
    for (int round = 0; round < 20; ++round) {
        // Lengths run from 10 to 16 bytes and total 257 over the twenty rounds, far more than the
        // 76-byte mapping, so the positions have to wrap. Filling each entry with its round number
        // exposes a stale one.
        std::vector<UInt8> bytes(static_cast<std::size_t>(10 + round % 7), static_cast<UInt8>(round));
        Put(bytes);
        IODataQueueEntry *peeked = IODataQueuePeek(Queue());
        ASSERT_NE(peeked, nullptr);
        EXPECT_EQ(peeked->size, bytes.size());
        EXPECT_EQ(peeked->data[0], static_cast<UInt8>(round));
        UInt32 size = sizeof buffer;
        ASSERT_EQ(IODataQueueDequeue(Queue(), buffer, &size), kIOReturnSuccess) << "round " << round;
        ASSERT_EQ(size, bytes.size());
        EXPECT_EQ(std::memcmp(buffer, bytes.data(), size), 0);
    }
}

TEST_F(IOKitDataQueue, RejectsMissingArgumentsAndCorruptOffsets) {
    Make(128);
    UInt8 buffer[8];
    EXPECT_EQ(IODataQueueDequeue(nullptr, buffer, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(IODataQueueDequeue(Queue(), buffer, nullptr), kIOReturnBadArgument);
    Put({1, 2});
    // Far outside the 128-byte mapping, so the dequeue must fail although an entry was put in.
    Queue()->tail = 100000;  // a broken producer
    UInt32 size = sizeof buffer;
    EXPECT_NE(IODataQueueDequeue(Queue(), buffer, &size), kIOReturnSuccess);
}

}  // namespace
