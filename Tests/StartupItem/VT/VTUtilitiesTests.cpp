// Error convention, block lockers and the block allocator.
#include "MemoryFaults.h"
#include "VTErrors.h"
#include "VTHandleAllocator.h"
#include "VTHandleLocker.h"

#include <gtest/gtest.h>

namespace {

bool IsLocked(Handle h) { return (HGetState(h) & kHandleLockedMask) != 0; }

TEST(VTErrors, ZeroPassesAndOtherValuesAreThrownAsTheirOwnType) {
    EXPECT_NO_THROW(VT::ThrowIfErrorFunc(0));
    EXPECT_NO_THROW(VT::ThrowIfErrorFunc(0L));
    try {
        // The argument's type matters as much as its value: a catch clause for long does not take
        // an int, even where both have the same width.
        VT::ThrowIfErrorFunc(-1);
        FAIL() << "no throw";
    } catch (int value) {
        EXPECT_EQ(value, -1);
    }
    try {
        VT::ThrowIfErrorFunc(-1L);
        FAIL() << "no throw";
    } catch (long value) {
        EXPECT_EQ(value, -1L);
    } catch (int) {
        FAIL() << "a long was thrown as an int";
    }
    // As a 32-bit int this value is -536870203, and it must still arrive as an int.
    EXPECT_THROW(VT::ThrowIfErrorFunc(static_cast<int>(0xE00002C5)), int);
    EXPECT_THROW(VT::ThrowErrorFunc(0), long);  // even 0 is thrown
}

TEST(VTHandleLocker, NestedLockersLockOnceAndUnlockAtTheOutermost) {
    Handle h = VT::NewHandleInDefaultHeap(8, true);
    {
        VT::HandleLocker outer(h);
        EXPECT_TRUE(IsLocked(h));
        {
            // HLock sets a flag and keeps no count, so the inner locker has to notice that the
            // block is already locked and leave the unlocking to the outer one.
            VT::HandleLocker inner(h);
            EXPECT_TRUE(IsLocked(h));
        }
        EXPECT_TRUE(IsLocked(h)) << "the inner locker unlocked a block the outer one still needs";
    }
    EXPECT_FALSE(IsLocked(h));
    DisposeHandle(h);
}

TEST(VTHandleLocker, LeavesABlockLockedByItsOwnerLocked) {
    Handle h = VT::NewHandleInDefaultHeap(8, false);
    // Locked before the locker exists, so the locker must not unlock it at its end.
    HLock(h);
    { VT::HandleLocker locker(h); }
    EXPECT_TRUE(IsLocked(h));
    HUnlock(h);
    DisposeHandle(h);
}

TEST(VTHandleAllocator, ClearedBlockIsAllZeroAndTheDeducedAllocatorIsTheDefaultHeap) {
    Handle h = VT::NewHandleInDefaultHeap(32, true);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetHandleSize(h), 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ((*h)[i], 0);
    EXPECT_EQ(VT::DeduceHandleAllocator(h), &VT::NewHandleInDefaultHeap);
    DisposeHandle(h);
}

TEST(VTHandleAllocator, FailedAllocationThrowsTheMemoryErrorAsLong) {
    for (bool clear : {false, true}) {
        // Set again on each pass, because the single failure is used up by the request it refuses.
        Platform::MemoryFailAllocations(0, 1, memFullErr);
        try {
            VT::NewHandleInDefaultHeap(16, clear);
            // Unlike FAIL, this does not return from the test, so the failure setup is still
            // cleared after the loop.
            ADD_FAILURE() << "returned without a block";
        } catch (long error) {
            EXPECT_EQ(error, -108L);
        }
    }
    Platform::MemoryClearFailures();
}

}  // namespace
