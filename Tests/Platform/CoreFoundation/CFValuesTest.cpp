/*
 * Checks reference counts, autorelease pools, strings and numbers by calling the public functions
 * and comparing exact results, refusals included. Most created objects go straight into a
 * CFHolder, which adopts the creation reference for the length of its scope. The Foundation test
 * uses an NSObject subclass that writes to a log when it is deallocated, so the moment and order
 * of each end can be read back. The string tests take bytes through one encoding into a CFString
 * and out through another, and the number tests store one width and ask for a different one.
 */
#include "CFTestSupport.h"

#include <Foundation/Foundation.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "ShellCommand.h"

TEST(CFRuntime, RetainCountsStayExactUnderConcurrency) {
    CFHolder<CFStringRef> s(Str("shared"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CFRetain(s);
                CFRelease(s);
            }
        });
    for (auto &t : threads) t.join();
    // Each of the 80,000 retain and release pairs cancels out, so only the creation reference
    // remains. A lost update in a non-atomic counter would show as another number, or as an early
    // free.
    EXPECT_EQ(CFGetRetainCount(s), 1);
}

TEST(CFRuntime, ConstantStringsAreInternedAndImmortal) {
    EXPECT_EQ(CFSTR("Input Gain"), CFSTR("Input Gain"));
    // This release has no matching retain. An ordinary object would lose a reference it still
    // needs, while the constant must stay usable for the comparisons that follow.
    CFRelease(CFSTR("Input Gain"));
    EXPECT_TRUE(CFEqual(CFSTR("Input Gain"), CFSTR("Input Gain")));
    CFHolder<CFStringRef> dynamic(Str("Input Gain"));
    EXPECT_TRUE(CFEqual(dynamic, CFSTR("Input Gain")));
    EXPECT_EQ(CFHash(dynamic), CFHash(CFSTR("Input Gain")));
}

TEST(CFRuntime, AutoreleasePoolsReleaseOnDrainAndNest) {
    CFStringRef kept = Str("x");
    // The second reference is the one the outer pool will take over. The creation reference stays
    // with the test until the final CFRelease.
    CFRetain(kept);
    NSAutoreleasePool *outer = NSAlloc<NSAutoreleasePool>()->init();
    CFAutorelease(kept);
    NSAutoreleasePool *inner = NSAlloc<NSAutoreleasePool>()->init();
    // The innermost pool takes this reference. The count is now 3: one from creation, one owed by
    // outer and one owed by inner, and each drain takes off its own.
    CFAutorelease(CFRetain(kept));
    EXPECT_EQ(CFGetRetainCount(kept), 3);
    inner->release();
    EXPECT_EQ(CFGetRetainCount(kept), 2);
    outer->release();
    EXPECT_EQ(CFGetRetainCount(kept), 1);
    CFRelease(kept);
}

namespace {
struct Tracked : NSObject {
    explicit Tracked(std::vector<std::string> *log) : fLog(log) {}
    Tracked *initWithName(const char *name) {
        if (name == nullptr) {
            // A failed initializer gives up the object itself, because the caller gets only
            // nullptr and has nothing left to release. fName is still empty here, so the log entry
            // is "dealloc " with no name.
            release();
            return nullptr;
        }
        fName = name;
        return this;
    }
    void dealloc() override {
        // The entry is written before the base class's dealloc, which ends the object and with it
        // fName.
        fLog->push_back("dealloc " + fName);
        NSObject::dealloc();
    }
    std::vector<std::string> *fLog;
    std::string fName;
};
}  // namespace

TEST(Foundation, TwoStepCreationAndDeallocOrder) {
    std::vector<std::string> log;
    EXPECT_EQ(NSAlloc<Tracked>(&log)->initWithName(nullptr), nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"dealloc "});
    log.clear();
    {
        NSRef<Tracked> a(NSAlloc<Tracked>(&log)->initWithName("a"));
        NSRef<Tracked> b = a;
        EXPECT_EQ(a->retainCount(), 2);
        NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
        // The pool holds the only reference, so the object outlives this statement and goes when
        // the pool is released.
        NSAlloc<Tracked>(&log)->initWithName("pooled")->autorelease();
        EXPECT_TRUE(log.empty());
        pool->release();
        EXPECT_EQ(log, std::vector<std::string>{"dealloc pooled"});
    }
    // b and a give up their references in reverse order of declaration, and the object goes with
    // the second one. The log also still holds "dealloc pooled", hence the look at the last entry
    // only.
    EXPECT_EQ(log.back(), "dealloc a");
}

TEST(CFString, EncodingsConvertOrFail) {
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3\x28", kCFStringEncodingUTF8), nullptr);  // invalid UTF-8
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingASCII), nullptr);
    CFHolder<CFStringRef> roman(CFStringCreateWithCString(nullptr, "caf\x8E", kCFStringEncodingMacRoman));
    ASSERT_NE(roman.get(), nullptr);
    EXPECT_EQ(Text(roman), "caf\xC3\xA9");
    // Length counts UTF-16 units, not bytes: the text has 4 units, though its UTF-8 form takes 5
    // bytes.
    EXPECT_EQ(CFStringGetLength(roman), 4);
    char buf[16];
    ASSERT_TRUE(CFStringGetCString(roman, buf, sizeof buf, kCFStringEncodingMacRoman));
    EXPECT_STREQ(buf, "caf\x8E");
    EXPECT_FALSE(CFStringGetCString(roman, buf, sizeof buf, kCFStringEncodingASCII));
    EXPECT_FALSE(CFStringGetCString(roman, buf, 5, kCFStringEncodingUTF8));  // needs 6 with the zero
    CFHolder<CFStringRef> euro(Str("\xE2\x82\xAC \xE2\x98\x83"));                // euro sign, snowman
    ASSERT_TRUE(CFStringGetCString(CFSTR("\xE2\x82\xAC"), buf, sizeof buf, kCFStringEncodingMacRoman));
    EXPECT_STREQ(buf, "\xDB");
    EXPECT_FALSE(CFStringGetCString(euro, buf, sizeof buf, kCFStringEncodingMacRoman));  // no snowman in Mac OS Roman
}

// Our Mac OS Roman table against Python's independent codec, byte by byte.
TEST(CFString, MacRomanTableMatchesIndependentCodec) {
    int status = -1;
    const std::string expected =
        CantorTest::RunShell(PYTHON3 " -c \"import sys; sys.stdout.write(bytes(range(128,256)).decode('mac_roman'))\"", &status);
    ASSERT_EQ(status, 0) << expected;
    std::string bytes;
    for (int c = 128; c < 256; ++c) bytes.push_back(static_cast<char>(c));
    CFHolder<CFStringRef> s(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()), 128, kCFStringEncodingMacRoman, false));
    EXPECT_EQ(Text(s), expected);
    char back[256];
    ASSERT_TRUE(CFStringGetCString(s, back, sizeof back, kCFStringEncodingMacRoman));
    // Building the string from a C pointer stops at the first zero. That loses nothing here, as
    // the bytes run from 128 to 255.
    EXPECT_EQ(std::string(back), bytes);
}

TEST(CFString, FormatHandlesObjectsAndPrintfConversions) {
    CFHolder<CFStringRef> name(Str("Input Gain"));
    int16_t v = -656;
    CFHolder<CFNumberRef> num(CFNumberCreate(nullptr, kCFNumberSInt16Type, &v));
    // The holders are unwrapped with get() because a variadic call does not convert a class object
    // to the reference that %@ expects.
    CFHolder<CFStringRef> s(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("Channel %u %s|%@|%@|%5.2f|%lx|%%|%-3d|"), 2u, "Input Gain", name.get(),
                                                     num.get(), 1.5, 255L, 7));
    EXPECT_EQ(Text(s), "Channel 2 Input Gain|Input Gain|-656| 1.50|ff|%|7  |");
}

TEST(CFString, CompareAndAffixes) {
    // Without flags the character codes decide: 'P' is 0x50 and 'p' is 0x70, so the capital sorts
    // first.
    EXPECT_EQ(CFStringCompare(CFSTR("Primary"), CFSTR("primary"), 0), kCFCompareLessThan);
    EXPECT_EQ(CFStringCompare(CFSTR("Primary"), CFSTR("primary"), kCFCompareCaseInsensitive), kCFCompareEqualTo);
    EXPECT_TRUE(CFStringHasPrefix(CFSTR("com.velto.x"), CFSTR("com.velto")));
    EXPECT_FALSE(CFStringHasSuffix(CFSTR("a.plist"), CFSTR(".plst")));
    CFMutableStringRef m = CFStringCreateMutable(nullptr, 0);
    CFStringAppendCString(m, "ab", kCFStringEncodingUTF8);
    CFStringAppend(m, CFSTR("cd"));
    EXPECT_EQ(CFStringGetCStringPtr(m, kCFStringEncodingUTF8), nullptr);  // mutable storage is not handed out
    EXPECT_TRUE(CFEqual(m, CFSTR("abcd")));
    CFRelease(m);
}

// One conversion: `exact` is the expected return value, and `result` is what must be written even
// when that return value is false.
struct NumberCase {
    const char *name;
    int64_t stored;
    CFNumberType asked;
    bool exact;
    int64_t result;
};

TEST(CFNumber, GetValueAnswersWhetherTheConversionWasExact) {
    // Inexact integer cases keep the low bits of the stored value. For 200 in 8 bits that is 200 -
    // 256 = -56, and for 40000 in 16 bits it is 40000 - 65536 = -25536.
    const NumberCase cases[] = {
        {"200 into SInt8", 200, kCFNumberSInt8Type, false, -56},
        {"-128 into SInt8", -128, kCFNumberSInt8Type, true, -128},
        {"40000 into SInt16", 40000, kCFNumberSInt16Type, false, 40000 - 65536},
        {"-656 into SInt16", -656, kCFNumberSInt16Type, true, -656},
        {"-1 into SInt32", -1, kCFNumberSInt32Type, true, -1},
        {"2^31 into SInt32", 2147483648LL, kCFNumberSInt32Type, false, INT32_MIN},
        {"2^40 into SInt64", 1LL << 40, kCFNumberSInt64Type, true, 1LL << 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CFHolder<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberSInt64Type, &c.stored));
        int64_t out = 0;
        bool ok = false;
        // CFNumberGetValue writes as many bytes as the asked type has, so each case passes a
        // variable of exactly that width. Assigning it to `out` extends the sign, which lets one
        // 64-bit comparison serve all the cases.
        switch (c.asked) {
        case kCFNumberSInt8Type: { int8_t v; ok = CFNumberGetValue(n, c.asked, &v); out = v; break; }
        case kCFNumberSInt16Type: { int16_t v; ok = CFNumberGetValue(n, c.asked, &v); out = v; break; }
        case kCFNumberSInt32Type: { int32_t v; ok = CFNumberGetValue(n, c.asked, &v); out = v; break; }
        default: ok = CFNumberGetValue(n, c.asked, &out); break;
        }
        EXPECT_EQ(ok, c.exact);
        EXPECT_EQ(out, c.result);
    }
    double half = 2.5;
    CFHolder<CFNumberRef> f(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
    int32_t i = 0;
    EXPECT_FALSE(CFNumberGetValue(f, kCFNumberSInt32Type, &i));  // a fraction is lost
    // The fraction is cut off, and the integer part is still delivered along with the false
    // return.
    EXPECT_EQ(i, 2);
    int16_t small = 7;
    CFHolder<CFNumberRef> seven(CFNumberCreate(nullptr, kCFNumberSInt16Type, &small));
    int64_t wide = 7;
    CFHolder<CFNumberRef> seven64(CFNumberCreate(nullptr, kCFNumberSInt64Type, &wide));
    // Equality goes by value and not by stored width, yet the first number still reports the type
    // it was created with.
    EXPECT_TRUE(CFEqual(seven, seven64));
    EXPECT_EQ(CFNumberGetType(seven), kCFNumberSInt16Type);
}
