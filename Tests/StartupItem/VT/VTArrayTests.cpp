// The copy-on-write array in a relocatable block.
#include "MemoryFaults.h"
#include "VTArray.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the array through its public calls and through the platform layer's memory hooks, which
// count live handles and make chosen allocations fail. The handle count shows when two arrays
// share a block and when a change splits them; injected failures show that errors leave as a
// thrown long and that existing elements survive. Contents are compared as plain vectors.
typedef VT::Array<int> IntArray;

std::vector<int> Elements(const IntArray &array) {
    std::vector<int> out;
    for (UInt32 i = 0; i < array.GetCount(); ++i) out.push_back(array[i]);
    return out;
}

struct ArrayTest : ::testing::Test {
    // Planned allocation failures are global state; one left over from a test that ended early
    // would hit the next test.
    void TearDown() override { Platform::MemoryClearFailures(); }
};

TEST_F(ArrayTest, AppendAnswersTheOldCount) {
    IntArray array;
    EXPECT_EQ(array.Append(10), 0u);
    EXPECT_EQ(array.Append(20), 1u);
    EXPECT_EQ(array.Append(30), 2u);
    EXPECT_EQ(Elements(array), (std::vector<int>{10, 20, 30}));
}

TEST_F(ArrayTest, DeleteMovesLaterElementsDown) {
    struct Case {
        UInt32 index;
        std::vector<int> left;
    };
    // Index 0 moves two elements down, index 1 moves one, and index 2, the last, moves none.
    for (const Case &c : {Case{0, {2, 3}}, Case{1, {1, 3}}, Case{2, {1, 2}}}) {
        IntArray array;
        for (int v : {1, 2, 3}) array.Append(v);
        array.Delete(c.index);
        EXPECT_EQ(array.GetCount(), 2u);
        EXPECT_EQ(Elements(array), c.left) << "deleting index " << c.index;
    }
}

TEST_F(ArrayTest, ContainsFindsEqualElements) {
    IntArray array;
    array.Append(5);
    array.Append(7);
    EXPECT_TRUE(array.Contains(7));
    EXPECT_FALSE(array.Contains(6));
    // The deleted element was the last one, so the search has to go by the new count, whatever the
    // block still holds behind it.
    array.Delete(1);
    EXPECT_FALSE(array.Contains(7));
}

struct Visit {
    std::vector<UInt32> indices;
    // No index in these tests equals the default, so a visit left at it runs through the whole
    // array.
    UInt32 stopAt = ~0u;
};

// The reference carries a Visit pointer as an integer. The element is changed before the stop is
// decided, so the one that ends the walk is multiplied too.
bool Record(IntArray &, UInt32 index, int &element, uintptr_t ref) {
    Visit *visit = reinterpret_cast<Visit *>(ref);
    visit->indices.push_back(index);
    element *= 10;
    return index != visit->stopAt;
}

TEST_F(ArrayTest, ForEachRunsFromTheLastAndStopsAtTheFirstFalse) {
    IntArray array;
    for (int v : {1, 2, 3, 4}) array.Append(v);
    Visit visit;
    visit.stopAt = 2;
    array.ForEach(Record, reinterpret_cast<uintptr_t>(&visit));
    // Index 3 turns 4 into 40 and goes on; index 2 turns 3 into 30 and returns false, so indices 1
    // and 0 are never reached.
    EXPECT_EQ(visit.indices, (std::vector<UInt32>{3, 2}));
    EXPECT_EQ(Elements(array), (std::vector<int>{1, 2, 30, 40})) << "callbacks change elements in place";
}

TEST_F(ArrayTest, ForEachPassesTheArrayItselfForReferenceZero) {
    // Static, so the lambda can write to it without a capture and still convert to a plain
    // function pointer.
    static uintptr_t seen;
    IntArray array;
    array.Append(1);
    seen = 0;
    array.ForEach([](IntArray &, UInt32, int &, uintptr_t ref) {
        seen = ref;
        return true;
    }, 0);
    EXPECT_EQ(seen, reinterpret_cast<uintptr_t>(&array));
}

TEST_F(ArrayTest, ThrowingCallbackLeavesTheBlockUsable) {
    IntArray array;
    array.Append(1);
    array.Append(2);
    EXPECT_THROW(array.ForEach([](IntArray &, UInt32, int &, uintptr_t) -> bool { throw 5L; }, 0), long);
    // The block was unlocked again: it can grow (a locked block could not).
    EXPECT_NO_THROW(array.Append(3));
    EXPECT_EQ(Elements(array), (std::vector<int>{1, 2, 3}));
}

TEST_F(ArrayTest, FailedGrowthThrowsAndKeepsTheElements) {
    IntArray array;
    array.Append(1);
    // Set up only after the first Append, so that the failure meets the second one's growth.
    Platform::MemoryFailAllocations(0, 1, memFullErr);
    try {
        array.Append(2);
        FAIL() << "no throw";
    } catch (long error) {
        // memFullErr is -108, and the handler matches only a thrown long, not an int.
        EXPECT_EQ(error, -108L);
    }
    EXPECT_EQ(Elements(array), (std::vector<int>{1}));
}

TEST_F(ArrayTest, ConstructionFailureThrows) {
    // The constructor allocates a block itself, so even an array that never gets an element can
    // throw.
    Platform::MemoryFailAllocations(0, 1, memFullErr);
    EXPECT_THROW(IntArray array, long);
}

TEST_F(ArrayTest, CopiesShareUntilOneChanges) {
    // Counts are compared with this starting value, since handles from elsewhere may be alive.
    long before = Platform::MemoryLiveHandleCount();
    {
        IntArray original;
        original.Append(1);
        original.Append(2);
        IntArray copy(original);
        EXPECT_EQ(Platform::MemoryLiveHandleCount(), before + 1) << "a copy shares the block";
        copy.Append(3);
        EXPECT_EQ(Platform::MemoryLiveHandleCount(), before + 2);
        EXPECT_EQ(Elements(original), (std::vector<int>{1, 2}));
        EXPECT_EQ(Elements(copy), (std::vector<int>{1, 2, 3}));
        IntArray third(original);
        // Delete must split a shared block just as Append does, or the original would lose its 1
        // as well.
        third.Delete(0);
        EXPECT_EQ(Elements(original), (std::vector<int>{1, 2}));
        EXPECT_EQ(Elements(third), (std::vector<int>{2}));
    }
    EXPECT_EQ(Platform::MemoryLiveHandleCount(), before) << "every block given back exactly once";
}

TEST_F(ArrayTest, SharedBlockOutlivesTheArrayThatMadeIt) {
    long before = Platform::MemoryLiveHandleCount();
    IntArray *first = new IntArray;
    first->Append(7);
    IntArray second(*first);
    delete first;
    // The block lives as long as one array still refers to it, so deleting its maker frees nothing
    // here.
    EXPECT_EQ(Platform::MemoryLiveHandleCount(), before + 1);
    EXPECT_EQ(Elements(second), (std::vector<int>{7}));
    second.Append(8);
    EXPECT_EQ(Elements(second), (std::vector<int>{7, 8}));
}

}  // namespace
