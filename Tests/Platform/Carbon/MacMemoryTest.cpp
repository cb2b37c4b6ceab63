// The Memory Manager's relocatable blocks, as the service's arrays use them.
#include <Carbon/MacMemory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MemoryFaults.h"

namespace {

// Injected failures are shared by the whole process. Clearing them in TearDown also covers a test
// that an ASSERT ends early.
struct MemoryFaults : ::testing::Test {
    void TearDown() override { Platform::MemoryClearFailures(); }
};

// The block has no closing zero, so its length comes from the handle.
std::string Contents(Handle h) { return std::string(*h, static_cast<size_t>(GetHandleSize(h))); }

Handle HandleWith(const std::string &text) {
    Handle h = NewHandle(static_cast<Size>(text.size()));
    std::memcpy(*h, text.data(), text.size());
    return h;
}

TEST(MacMemory, NewHandleClearIsZeroFilledAndUnlocked) {
    Handle h = NewHandleClear(64);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MemError(), noErr);
    EXPECT_EQ(GetHandleSize(h), 64);
    for (Size i = 0; i < 64; ++i) EXPECT_EQ((*h)[i], 0);
    EXPECT_EQ(HGetState(h) & kHandleLockedMask, 0);
    DisposeHandle(h);
}

TEST(MacMemory, ResizeKeepsContentsAndAnUnlockedBlockMoves) {
    Handle h = HandleWith("abcd");
    Ptr before = *h;
    SetHandleSize(h, 8);
    EXPECT_EQ(MemError(), noErr);
    EXPECT_EQ(std::string(*h, 4), "abcd");
    EXPECT_NE(*h, before) << "an unlocked block moves on resize, so stale pointers show";
    SetHandleSize(h, 2);
    EXPECT_EQ(Contents(h), "ab");
    DisposeHandle(h);
}

// A locked block may change size only where it stands. Going from 6 to 3 bytes keeps the room, so
// 6 fits again; 100 would need a move, so it fails with memFullErr and the size stays 6.
TEST(MacMemory, LockedBlockStaysPutShrinksButCannotGrow) {
    Handle h = HandleWith("abcdef");
    HLock(h);
    EXPECT_NE(HGetState(h) & kHandleLockedMask, 0);
    Ptr pinned = *h;
    SetHandleSize(h, 3);
    EXPECT_EQ(MemError(), noErr);
    EXPECT_EQ(*h, pinned);
    SetHandleSize(h, 6);  // back within the room it had
    EXPECT_EQ(MemError(), noErr);
    SetHandleSize(h, 100);
    EXPECT_EQ(MemError(), memFullErr);
    EXPECT_EQ(GetHandleSize(h), 6);
    EXPECT_EQ(*h, pinned);
    HUnlock(h);
    EXPECT_EQ(HGetState(h) & kHandleLockedMask, 0);
    DisposeHandle(h);
}

// MemError tells how the latest call went, so it is read directly after each one.
TEST(MacMemory, NilHandleAndBadSizesReportErrors) {
    SetHandleSize(nullptr, 4);
    EXPECT_EQ(MemError(), nilHandleErr);
    DisposeHandle(nullptr);
    EXPECT_EQ(MemError(), nilHandleErr);
    EXPECT_EQ(NewHandle(-1), nullptr);
    EXPECT_EQ(MemError(), paramErr);
}

struct MungerCase {
    const char *name;
    std::string start;
    long offset;
    const char *find;  // null: take len1 bytes at offset
    long len1;
    const char *with;  // null: search only
    long len2;
    long answer;
    std::string after;
};

// googletest finds this by argument type and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const MungerCase &c, std::ostream *os) { *os << c.name; }

class MungerCases : public ::testing::TestWithParam<MungerCase> {};

TEST_P(MungerCases, EditsTheBlock) {
    const MungerCase &c = GetParam();
    Handle h = HandleWith(c.start);
    long answer = Munger(h, c.offset, c.find, c.len1, c.with, c.len2);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(Contents(h), c.after);
    DisposeHandle(h);
}

// After an edit the answer is the offset just past the new bytes: inserting 2 bytes at 2 gives 4.
// ReplaceFound starts at 1, so it misses the "one" at 0, finds the one at 8 and answers 8 + 1 = 9.
// A search alone answers the place found, here 4. A length of -1 reaches to the end of the block,
// and -1 as the answer means nothing was changed.
INSTANTIATE_TEST_SUITE_P(
    MacMemory, MungerCases,
    ::testing::Values(MungerCase{"RemoveRange", "aaBBcc", 2, nullptr, 2, "", 0, 2, "aacc"},
                      MungerCase{"RemoveToEnd", "aaBBcc", 2, nullptr, -1, "", 0, 2, "aa"},
                      MungerCase{"InsertAtOffset", "aacc", 2, nullptr, 0, "BB", 2, 4, "aaBBcc"},
                      MungerCase{"ReplaceFound", "one two one", 1, "one", 3, "1", 1, 9, "one two 1"},
                      MungerCase{"SearchOnly", "one two", 0, "two", 3, nullptr, 0, 4, "one two"},
                      MungerCase{"NotFound", "one two", 0, "six", 3, "6", 1, -1, "one two"},
                      MungerCase{"OffsetPastEnd", "abc", 4, nullptr, 1, "", 0, -1, "abc"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MacMemory, MungerShrinksALockedBlockInPlace) {
    Handle h = HandleWith("0123456789");
    HLock(h);
    Ptr pinned = *h;
    // Deleting needs a replacement pointer that is not null, even with length 0, since null would
    // mean a search only.
    static const char nothing = 0;
    EXPECT_EQ(Munger(h, 4, nullptr, 2, &nothing, 0), 4);
    EXPECT_EQ(*h, pinned);
    EXPECT_EQ(Contents(h), "01236789");
    HUnlock(h);
    DisposeHandle(h);
}

TEST_F(MemoryFaults, InjectedFailuresHitAllocationsAfterTheSkippedOnes) {
    // Lets one allocation pass and fails the next two: `first` succeeds, the cleared handle and
    // the first growth fail, and the second growth works. A failed growth leaves the old block and
    // its size as they were.
    Platform::MemoryFailAllocations(1, 2, memFullErr);
    Handle first = NewHandle(4);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(NewHandleClear(4), nullptr);
    EXPECT_EQ(MemError(), memFullErr);
    SetHandleSize(first, 8);  // growth counts as an allocation
    EXPECT_EQ(MemError(), memFullErr);
    EXPECT_EQ(GetHandleSize(first), 4);
    SetHandleSize(first, 8);
    EXPECT_EQ(MemError(), noErr);
    DisposeHandle(first);
}

TEST_F(MemoryFaults, ShrinkingNeverFails) {
    Handle h = HandleWith("abcd");
    // Five failures are waiting, yet the shrink uses none, as it needs no new memory.
    Platform::MemoryFailAllocations(0, 5);
    SetHandleSize(h, 2);
    EXPECT_EQ(MemError(), noErr);
    Platform::MemoryClearFailures();
    DisposeHandle(h);
}

TEST(MacMemory, LiveHandleCountFollowsAllocations) {
    // The count covers the whole process, so only the change from this starting value is checked.
    long before = Platform::MemoryLiveHandleCount();
    Handle h = NewHandle(1);
    EXPECT_EQ(Platform::MemoryLiveHandleCount(), before + 1);
    DisposeHandle(h);
    EXPECT_EQ(Platform::MemoryLiveHandleCount(), before);
}

}  // namespace
