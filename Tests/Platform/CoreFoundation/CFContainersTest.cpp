/*
 * Exercises dictionaries, arrays and data buffers: who holds references, what equality means, in
 * which order entries come back and which misuse aborts. Ownership is observed through exact
 * CFGetRetainCount values, so an extra retain in such a test shifts the numbers. Lookups often use
 * a second object equal to the stored one, which tells comparison by content from comparison by
 * pointer. The last test replaces the key callbacks with its own, so that hash collisions can be
 * arranged.
 */
#include "CFTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

TEST(CFDictionary, RetainsKeysAndValuesAndKeepsInsertionOrder) {
    CFStringRef key = Str("Monitor Mix");
    CFStringRef value = Str("v");
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, CFSTR("Input Gain"), value);
    CFDictionarySetValue(d, key, value);
    CFDictionarySetValue(d, CFSTR("Output Volume"), value);
    // One reference from Str and one for each of the three entries: 1 + 3 = 4.
    EXPECT_EQ(CFGetRetainCount(value), 4);
    CFHolder<CFStringRef> sameText(Str("Monitor Mix"));
    EXPECT_EQ(CFDictionaryGetValue(d, sameText), value);  // found by equality, not identity
    const void *keys[3];
    CFDictionaryGetKeysAndValues(d, keys, nullptr);
    EXPECT_TRUE(CFEqual(keys[0], CFSTR("Input Gain")));
    EXPECT_TRUE(CFEqual(keys[2], CFSTR("Output Volume")));
    // Removal has to release the key that was stored, not the equal one passed in, which is why
    // key is back at 1 below. Removing an absent key changes nothing.
    CFDictionaryRemoveValue(d, sameText);
    CFDictionaryRemoveValue(d, CFSTR("absent"));
    EXPECT_EQ(CFDictionaryGetCount(d), 2);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    CFRelease(d);
    // Two entries still held the value, and releasing the dictionary drops both: 3 - 2 = 1.
    EXPECT_EQ(CFGetRetainCount(value), 1);
    CFRelease(key);
    CFRelease(value);
}

TEST(CFDictionary, NullCallbacksCompareByIdentity) {
    // Both ints are zero, so a lookup that compared what the pointers point at would find &a under
    // &b.
    static int a, b;
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFDictionarySetValue(d, &a, &b);
    EXPECT_EQ(CFDictionaryGetValue(d, &a), &b);
    EXPECT_EQ(CFDictionaryGetValue(d, &b), nullptr);
    CFRelease(d);
}

TEST(CFDictionary, EqualityIsByContent) {
    const void *k[] = {CFSTR("a"), CFSTR("b")};
    const void *v[] = {kCFBooleanTrue, CFSTR("x")};
    const void *k2[] = {CFSTR("b"), CFSTR("a")};
    const void *v2[] = {CFSTR("x"), kCFBooleanTrue};
    CFHolder<CFDictionaryRef> d1(CFDictionaryCreate(nullptr, k, v, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFHolder<CFDictionaryRef> d2(CFDictionaryCreate(nullptr, k2, v2, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    EXPECT_TRUE(CFEqual(d1, d2));
    CFHolder<CFMutableDictionaryRef> copy(CFDictionaryCreateMutableCopy(nullptr, 0, d1));
    CFDictionarySetValue(copy, CFSTR("a"), kCFBooleanFalse);
    EXPECT_FALSE(CFEqual(d1, copy));
}

TEST(CFArray, MutationRetainsAndReleases) {
    CFStringRef s = Str("x");
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(a, s);
    CFArrayInsertValueAtIndex(a, 0, CFSTR("first"));
    // Index 2 equals the count, so the call appends: [first, x] becomes [first, x, x], with s held
    // twice by the array.
    CFArraySetValueAtIndex(a, 2, s);
    EXPECT_EQ(CFArrayGetCount(a), 3);
    EXPECT_EQ(CFGetRetainCount(s), 3);
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(a, CFRangeMake(0, 3), CFSTR("x")), 1);
    CFArrayRemoveValueAtIndex(a, 1);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFArrayRemoveAllValues(a);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(a);
    CFRelease(s);
}

TEST(CFDeathTest, MutatingAnImmutableContainerAborts) {
    const void *k[] = {CFSTR("a")};
    const void *v[] = {CFSTR("b")};
    CFDictionaryRef d = CFDictionaryCreate(nullptr, k, v, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The statement runs in a child process, so d is intact here and can be released below.
    EXPECT_DEATH(CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(d), CFSTR("c"), CFSTR("d")), "immutable");
    CFArrayRef a = CFArrayCreate(nullptr, k, 1, &kCFTypeArrayCallBacks);
    EXPECT_DEATH(CFArrayGetValueAtIndex(a, 1), "out of bounds");
    CFRelease(a);
    CFRelease(d);
}

TEST(CFData, CopiesBytes) {
    UInt8 bytes[] = {1, 2, 3};
    CFHolder<CFDataRef> d(CFDataCreate(nullptr, bytes, 3));
    bytes[0] = 9;
    EXPECT_EQ(CFDataGetBytePtr(d)[0], 1);
    CFHolder<CFMutableDataRef> m(CFDataCreateMutableCopy(nullptr, 0, d));
    // m is now 1 2 3 9 2 3; cut back to three bytes it equals d again.
    CFDataAppendBytes(m, bytes, 3);
    EXPECT_EQ(CFDataGetLength(m), 6);
    EXPECT_FALSE(CFEqual(d, m));
    CFDataSetLength(m, 3);
    EXPECT_TRUE(CFEqual(d, m));
}

namespace {
// Keys whose hash codes the test chooses, to make them collide on purpose.
struct CollidingKey {
    int id;
    CFHashCode hash;
};
// Compares ids and ignores the hash, so equal keys must be given equal hashes, as the probes below
// are.
Boolean EqualKeys(const void *a, const void *b) { return static_cast<const CollidingKey *>(a)->id == static_cast<const CollidingKey *>(b)->id; }
CFHashCode HashKey(const void *k) { return static_cast<const CollidingKey *>(k)->hash; }
// With null retain and release callbacks the dictionary keeps bare pointers, so the keys have to
// outlive it.
const CFDictionaryKeyCallBacks kCollidingKeys = {0, nullptr, nullptr, nullptr, EqualKeys, HashKey};

std::vector<int> IdsInOrder(CFDictionaryRef d) {
    std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(d)));
    CFDictionaryGetKeysAndValues(d, keys.data(), nullptr);
    std::vector<int> ids;
    for (auto k : keys) ids.push_back(static_cast<const CollidingKey *>(k)->id);
    return ids;
}
}  // namespace

// Keys, some sharing hash codes, with removals between insertions: every key
// stays findable by equality and the order stays that of insertion, for a few
// keys (found by a scan), around the size where an index takes over, and many.
TEST(CFDictionary, KeysStayFindableAndInOrderThroughRemovals) {
    for (int count : {4, 8, 9, 16, 5000}) {
        SCOPED_TRACE(count);
        // Sized once and declared before the dictionary: growing either vector would move the keys
        // it points at.
        std::vector<CollidingKey> keys(count), probes(count);
        for (int i = 0; i < count; ++i) {
            keys[i] = {i, static_cast<CFHashCode>(i % 7)};  // every seventh key collides
            probes[i] = keys[i];                            // equal, not identical
        }
        CFHolder<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(nullptr, 0, &kCollidingKeys, nullptr));
        for (int i = 0; i < count; ++i) CFDictionaryAddValue(d, &keys[i], &keys[i]);
        CFDictionaryAddValue(d, &probes[3], &probes[0]);  // present: Add leaves it
        EXPECT_EQ(CFDictionaryGetValue(d, &probes[3]), &keys[3]);
        for (int i = 0; i < count; i += 2) CFDictionaryRemoveValue(d, &probes[i]);  // holes, then a compaction
        CFDictionarySetValue(d, &keys[0], &keys[0]);                                 // back, at the end
        // Removing even ids leaves count / 2 keys and key 0 returns: for 9, the ids 1 3 5 7 and
        // then 0, which makes 5.
        ASSERT_EQ(CFDictionaryGetCount(d), count / 2 + 1);
        // Starts at 1 because key 0 is back; odd ids are found and the even ones from 2 on are
        // gone.
        for (int i = 1; i < count; ++i) ASSERT_EQ(CFDictionaryGetValue(d, &probes[i]), i % 2 ? &keys[i] : nullptr) << i;
        std::vector<int> expected;
        for (int i = 1; i < count; i += 2) expected.push_back(i);
        expected.push_back(0);
        EXPECT_EQ(IdsInOrder(d), expected);

        CFHolder<CFDictionaryRef> copy(CFDictionaryCreateCopy(nullptr, d));
        EXPECT_EQ(IdsInOrder(copy), expected);
        EXPECT_TRUE(CFEqual(copy, d));
        CFDictionaryRemoveValue(d, &probes[1]);
        EXPECT_FALSE(CFEqual(copy, d));
        EXPECT_EQ(CFDictionaryGetValue(d, &probes[1]), nullptr);
        EXPECT_EQ(CFDictionaryGetValue(copy, &probes[1]), &keys[1]);
        CFDictionaryRemoveAllValues(d);
        EXPECT_EQ(CFDictionaryGetCount(d), 0);
        EXPECT_EQ(CFDictionaryGetValue(d, &probes[count - 1]), nullptr);
        // A cleared dictionary has to take keys again, with no trace of the earlier order.
        CFDictionarySetValue(d, &keys[count - 1], &keys[count - 1]);
        EXPECT_EQ(IdsInOrder(d), std::vector<int>{count - 1});
    }
}
