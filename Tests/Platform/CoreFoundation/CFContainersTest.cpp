#include "CFTestSupport.h"

#include <gtest/gtest.h>

TEST(CFDictionary, RetainsKeysAndValuesAndKeepsInsertionOrder) {
    CFStringRef key = Str("Monitor Mix");
    CFStringRef value = Str("v");
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, CFSTR("Input Gain"), value);
    CFDictionarySetValue(d, key, value);
    CFDictionarySetValue(d, CFSTR("Output Volume"), value);
    EXPECT_EQ(CFGetRetainCount(value), 4);
    CFHolder<CFStringRef> sameText(Str("Monitor Mix"));
    EXPECT_EQ(CFDictionaryGetValue(d, sameText), value);  // found by equality, not identity
    const void *keys[3];
    CFDictionaryGetKeysAndValues(d, keys, nullptr);
    EXPECT_TRUE(CFEqual(keys[0], CFSTR("Input Gain")));
    EXPECT_TRUE(CFEqual(keys[2], CFSTR("Output Volume")));
    CFDictionaryRemoveValue(d, sameText);
    CFDictionaryRemoveValue(d, CFSTR("absent"));
    EXPECT_EQ(CFDictionaryGetCount(d), 2);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    CFRelease(d);
    EXPECT_EQ(CFGetRetainCount(value), 1);
    CFRelease(key);
    CFRelease(value);
}

TEST(CFDictionary, NullCallbacksCompareByIdentity) {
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
    CFDataAppendBytes(m, bytes, 3);
    EXPECT_EQ(CFDataGetLength(m), 6);
    EXPECT_FALSE(CFEqual(d, m));
    CFDataSetLength(m, 3);
    EXPECT_TRUE(CFEqual(d, m));
}
