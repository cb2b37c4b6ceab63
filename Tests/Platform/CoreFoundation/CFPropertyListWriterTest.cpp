// The XML writer against the files settings have always been written as:
// libplist's XML output is the reference for everything it can write, byte
// for byte; beyond it (integers past 64 bits, dates past 2069) what we write
// must read back as the same value.
#include "CFTestSupport.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace {

std::string Bytes(CFDataRef d) { return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(d)), static_cast<size_t>(CFDataGetLength(d))); }

// Yields null when the bytes do not parse as a property list. The caller owns what comes back, so
// the tests put it straight into a CFHolder.
CFPropertyListRef Read(const std::string &bytes) {
    CFHolder<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()), static_cast<CFIndex>(bytes.size())));
    return CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
}

// The same object as libplist nodes, as settings were written before.
plist_t Node(CFTypeRef obj) {
    // The types are tested in turn and whatever is left is taken to be a dictionary, so nothing
    // but property list types may be passed in. A URL, for example, would reach the dictionary
    // calls below.
    const CFTypeID t = CFGetTypeID(obj);
    if (t == CFStringGetTypeID()) return plist_new_string(Text(static_cast<CFStringRef>(obj)).c_str());
    if (t == CFBooleanGetTypeID()) return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(obj)));
    if (t == CFDateGetTypeID()) {
        const double at = CFDateGetAbsoluteTime(static_cast<CFDateRef>(obj));
        // Rounding down keeps the microseconds from going negative: -1.5 becomes second -2 plus
        // 500000 microseconds, where truncation would give -1 and -500000.
        const double sec = std::floor(at);
        // Seconds are narrowed to 32 bits here, which limits the dates that can be compared with
        // the reference. Dates outside that range are checked by reading them back instead.
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>((at - sec) * 1e6));
    }
    if (t == CFNumberGetTypeID()) {
        auto n = static_cast<CFNumberRef>(obj);
        if (CFNumberIsFloatType(n)) {
            double d = 0;
            CFNumberGetValue(n, kCFNumberFloat64Type, &d);
            return plist_new_real(d);
        }
        int64_t v = 0;
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
        // A negative number travels as its two's complement pattern: -656 is handed over as
        // 18446744073709550960, which is 2^64 - 656.
        return plist_new_uint(static_cast<uint64_t>(v));
    }
    if (t == CFDataGetTypeID()) {
        auto d = static_cast<CFDataRef>(obj);
        return plist_new_data(reinterpret_cast<const char *>(CFDataGetBytePtr(d)), static_cast<uint64_t>(CFDataGetLength(d)));
    }
    if (t == CFArrayGetTypeID()) {
        // Items appended to an array or set in a dictionary belong to that node from then on, so
        // the single plist_free in Reference releases the whole tree.
        plist_t node = plist_new_array();
        for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(obj)); ++i)
            plist_array_append_item(node, Node(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(obj), i)));
        return node;
    }
    auto d = static_cast<CFDictionaryRef>(obj);
    // The second vector takes its size from the first, which works because declarators are
    // initialised from left to right.
    std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(d))), values(keys.size());
    // Keys and values come back as parallel, borrowed pointers. Their order becomes the order of
    // the reference's elements, so a dictionary matches byte for byte only if the writer follows
    // the same order.
    CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    plist_t node = plist_new_dict();
    for (size_t i = 0; i < keys.size(); ++i) plist_dict_set_item(node, Text(static_cast<CFStringRef>(keys[i])).c_str(), Node(values[i]));
    return node;
}

// Turns the object into a libplist tree and that tree into XML. The text is copied into the string
// by its length before libplist's buffer is freed; the tree can go earlier because the buffer does
// not depend on it.
std::string Reference(CFTypeRef obj) {
    plist_t node = Node(obj);
    char *out = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &out, &length);
    plist_free(node);
    std::string text(out, length);
    plist_to_xml_free(out);
    return text;
}

// Objects are built fresh for each case; each owns what it returns.
CFTypeRef Integer(int64_t v) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v); }
CFTypeRef Real(double v) { return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v); }
CFTypeRef Date(double at) { return CFDateCreate(nullptr, at); }
// Gives repeatable bytes that differ from their neighbours: 11, 48, 85 and so on, wrapping at 256,
// so index 7 gives 270 - 256 = 14. As 37 is odd, no value repeats within 256 bytes, and a swapped
// or dropped byte shows up in the Base64.
CFTypeRef Blob(size_t length) {
    std::vector<UInt8> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<UInt8>(i * 37 + 11);
    return CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(length));
}
CFMutableArrayRef Array() { return CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks); }
CFMutableDictionaryRef Dictionary() { return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks); }
// Takes over the caller's reference: the array retains the value and the release here drops the
// caller's count, leaving the array as owner. A borrowed object must therefore be retained before
// it is passed in.
void Append(CFMutableArrayRef a, CFTypeRef owned) {
    CFArrayAppendValue(a, owned);
    CFRelease(owned);
}
// Consumes the value in the same way as Append. The key is made here and released by its holder,
// while the dictionary keeps its own reference to it. Setting the same key twice replaces the
// earlier value.
void Set(CFMutableDictionaryRef d, const char *key, CFTypeRef owned) {
    CFHolder<CFStringRef> k(Str(key));
    CFDictionarySetValue(d, k, owned);
    CFRelease(owned);
}
// The leaf below `levels` arrays.
CFTypeRef Nested(unsigned levels, CFTypeRef owned) {
    // Wraps from the inside out: two levels around x give [[x]], and zero levels return the leaf
    // itself.
    for (unsigned i = 0; i < levels; ++i) {
        CFMutableArrayRef a = Array();
        // The new array has taken over the old reference by now, so overwriting the variable on
        // the next line loses nothing.
        Append(a, owned);
        owned = a;
    }
    return owned;
}
// Each element must carry a reference of its own, which passes to the array; the caller has just
// the array left to release.
CFTypeRef ArrayOf(std::vector<CFTypeRef> owned) {
    CFMutableArrayRef a = Array();
    for (CFTypeRef o : owned) Append(a, o);
    return a;
}

}  // namespace

TEST(CFPropertyListWriter, WritesWhatLibplistWritesByteForByte) {
    const struct {
        const char *name;
        // A function rather than a finished object, so that each case is built in its own turn of
        // the loop and released before the next one starts.
        std::function<CFTypeRef()> make;
    } cases[] = {
        {"true", [] { return CFRetain(kCFBooleanTrue); }},
        {"false", [] { return CFRetain(kCFBooleanFalse); }},
        {"plain string", [] { return Str("Monitor Mix"); }},
        {"escaped string", [] { return Str("a&b<c>d\"e'f]]>&amp;"); }},
        {"control characters", [] { return Str("\t\r\n\x01\x1f\x7f"); }},
        {"UTF-8", [] { return Str("caf\xC3\xA9 \xF0\x9F\x8E\xB5"); }},
        {"empty string", [] { return Str(""); }},
        {"integers", [] {
             return ArrayOf({Integer(0), Integer(-656), Integer(16), Integer(INT64_MIN), Integer(INT64_MAX), Integer(int64_t{1} << 40)});
         }},
        {"narrow integers", [] {
             int8_t c = -128;
             int16_t s = 32767;
             // Written as a subtraction because 2147483648 does not fit an int, so negating that
             // literal would not be an int expression.
             int32_t i = -2147483647 - 1;
             return ArrayOf({CFNumberCreate(nullptr, kCFNumberSInt8Type, &c), CFNumberCreate(nullptr, kCFNumberSInt16Type, &s),
                             CFNumberCreate(nullptr, kCFNumberSInt32Type, &i)});
         }},
        {"reals", [] {
             // Covers negative zero, fractions with no exact binary form, sizes where fixed and
             // exponent notation may change over, and the extremes: 5e-324 is the smallest
             // positive double and DBL_MAX the largest finite one.
             return ArrayOf({Real(0), Real(-0.0), Real(1), Real(0.5), Real(-1.5), Real(100), Real(1.0 / 3), Real(0.1), Real(1e15), Real(1e16),
                             Real(1e17), Real(1e20), Real(1e-7), Real(123456789.123), Real(5e-324), Real(DBL_MAX), Real(-DBL_MIN)});
         }},
        {"reals that are not numbers", [] {
             return ArrayOf({Real(std::numeric_limits<double>::quiet_NaN()), Real(INFINITY), Real(-INFINITY)});
         }},
        {"single precision", [] {
             float f = 0.1f;
             return CFNumberCreate(nullptr, kCFNumberFloat32Type, &f);
         }},
        {"dates", [] {
             // Times count from the start of 2001, so -978307200 is the start of 1970. The two
             // longest values sit at the ends of the 32-bit seconds that Node can pass on, and
             // -0.25 checks rounding down: second -1 plus 750000 microseconds.
             return ArrayOf({Date(0), Date(819284400.5), Date(-978307200), Date(-1.5), Date(-0.25), Date(-978307200.5), Date(-100000.75),
                             Date(-2147483648.0), Date(2147483647.999), Date(59.999)});
         }},
        {"empty containers", [] { return ArrayOf({Array(), Dictionary(), Nested(3, Array()), Nested(2, Dictionary())}); }},
        {"dictionary in insertion order", [] {
             CFMutableDictionaryRef d = Dictionary();
             Set(d, "Output Volume", Integer(0));
             Set(d, "A&<b>", Str("v"));
             // The constant is shared, so it is retained first to balance the release in Set.
             Set(d, "", CFRetain(kCFBooleanFalse));
             Set(d, "List", ArrayOf({Str("one"), Dictionary(), Blob(40)}));
             // The lambda is called on the spot, and the reference it returns passes to Set.
             Set(d, "Inner", [] {
                 CFMutableDictionaryRef inner = Dictionary();
                 Set(inner, "z", Real(2.5));
                 Set(inner, "a", Date(0));
                 return inner;
             }());
             return d;
         }},
        // The deepest the writer goes, with a leaf on the last level.
        {"deepest nesting", [] {
             CFMutableDictionaryRef leaf = Dictionary();
             Set(leaf, "Blob", Blob(100));
             // 511 arrays and the dictionary make 512 containers. The refusal test below uses 513.
             return Nested(511, leaf);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CFHolder<CFTypeRef> obj(c.make());
        CFHolder<CFDataRef> ours(CFPropertyListCreateXMLData(nullptr, obj));
        // Stops the case here, since Bytes would otherwise be called on null.
        ASSERT_NE(ours.get(), nullptr);
        EXPECT_EQ(Bytes(ours), Reference(obj));
        // The general entry point, asked for XML, must give the same bytes as the XML-only one.
        CFHolder<CFDataRef> viaFormat(CFPropertyListCreateData(nullptr, obj, kCFPropertyListXMLFormat_v1_0, 0, nullptr));
        EXPECT_TRUE(CFEqual(viaFormat, ours));
    }
}

// Base64 lines narrow with depth and stop narrowing; every length's padding
// and line break lands where the reference puts it.
TEST(CFPropertyListWriter, DataLinesMatchAtEveryDepthAndLength) {
    for (unsigned depth = 0; depth <= 12; ++depth) {
        // Lengths 0 to 5 go through each remainder by three, and so each form of padding. 57 bytes
        // encode to exactly 76 characters, so 56, 57 and 58 lie around a full line of that width
        // and 114 fills two.
        for (size_t length : {0, 1, 2, 3, 4, 5, 8, 9, 12, 45, 56, 57, 58, 114, 200}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + " length " + std::to_string(length));
            CFHolder<CFTypeRef> obj(Nested(depth, Blob(length)));
            CFHolder<CFDataRef> ours(CFPropertyListCreateXMLData(nullptr, obj));
            ASSERT_NE(ours.get(), nullptr);
            // The first mismatch ends the whole sweep, so one fault does not report itself for
            // each of the 195 combinations.
            ASSERT_EQ(Bytes(ours), Reference(obj));
        }
    }
}

// Reals over many magnitudes and digit counts, and integers around each power
// of two.
TEST(CFPropertyListWriter, NumberSweepsMatch) {
    CFHolder<CFMutableArrayRef> reals(Array()), integers(Array());
    double r = 1.0 / 7;
    for (int i = 0; i < 2000; ++i) {
        // The exponent runs from -200 to 199 and starts over every 400 steps, while odd steps are
        // negative.
        Append(reals, Real(std::ldexp(r, i % 400 - 200) * (i % 2 ? -1 : 1)));
        // Steps to the next fraction from a fixed start, so each run tests the same values: 1/7
        // leads to about 0.394. Adding 0.01 keeps the fraction above zero.
        r = std::fmod(r * 7.1 + 0.37, 1.0) + 0.01;
    }
    // Stops at bit 62, because 2^63 does not fit int64_t. For bit 0 the five values are 0, 1, 2,
    // -1 and -2.
    for (int bit = 0; bit < 63; ++bit) {
        const int64_t p = int64_t{1} << bit;
        for (int64_t v : {p - 1, p, p + 1, -p, -p - 1}) Append(integers, Integer(v));
    }
    for (CFTypeRef obj : {static_cast<CFTypeRef>(reals.get()), static_cast<CFTypeRef>(integers.get())}) {
        CFHolder<CFDataRef> ours(CFPropertyListCreateXMLData(nullptr, obj));
        ASSERT_NE(ours.get(), nullptr);
        EXPECT_EQ(Bytes(ours), Reference(obj));
        // Equal text shows agreement with the reference; reading it back also shows that the
        // digits are enough to restore each value exactly.
        CFHolder<CFPropertyListRef> back(Read(Bytes(ours)));
        EXPECT_TRUE(back.get() != nullptr && CFEqual(back, obj));
    }
}

// A file any account can write may hold integers up to 128 bits; they are
// written in full so that the file can still be changed.
TEST(CFPropertyListWriter, IntegersBeyond64BitsAreWrittenInFull) {
    // The first two lie just outside the signed 64-bit range, the third is 2^64, and the last two
    // are the ends of the signed 128-bit range.
    for (const char *text : {"9223372036854775808", "-9223372036854775809", "18446744073709551616", "99999999999999999999",
                             "170141183460469231731687303715884105727", "-170141183460469231731687303715884105728"}) {
        SCOPED_TRACE(text);
        const std::string element = std::string("<integer>") + text + "</integer>";
        // The values enter through the reader because Integer takes an int64_t and could not hold
        // them.
        CFHolder<CFPropertyListRef> plist(Read("<plist version=\"1.0\"><array>" + element + "</array></plist>"));
        ASSERT_NE(plist.get(), nullptr);
        CFHolder<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, plist));
        ASSERT_NE(xml.get(), nullptr);
        // The tab is the array's one level of indentation. Together with the line break it makes
        // the element fill a line of its own.
        EXPECT_NE(Bytes(xml).find("\t" + element + "\n"), std::string::npos) << Bytes(xml);
        CFHolder<CFPropertyListRef> back(Read(Bytes(xml)));
        EXPECT_TRUE(back.get() != nullptr && CFEqual(back, plist));
        EXPECT_TRUE(CFPropertyListIsValid(plist, kCFPropertyListXMLFormat_v1_0));
        // The binary writer still keeps to 64 bits and refuses.
        EXPECT_FALSE(CFPropertyListIsValid(plist, kCFPropertyListBinaryFormat_v1_0));
        EXPECT_EQ(CFPropertyListCreateData(nullptr, plist, kCFPropertyListBinaryFormat_v1_0, 0, nullptr), nullptr);
    }
}

// Every date the reader takes (a four-digit year) is written back; none
// beyond that.
TEST(CFPropertyListWriter, DatesOfEveryFourDigitYearRoundTrip) {
    const struct {
        const char *text;  // null: refused
        // Seconds since the start of 2001, UTC. The limits are tested on both sides: 252423993599
        // is the last second of year 9999 and one more is refused, and -63145526400 opens year 0
        // and one less is refused. 1600 is a leap year and 2100 is not, which tests the century
        // rule.
        double at;
    } cases[] = {
        {"2100-03-01T00:00:00Z", 3129235200.0},
        {"9999-12-31T23:59:59Z", 252423993599.0},
        {"0000-01-01T00:00:00Z", -63145526400.0},
        {"1600-02-29T12:00:00Z", -12649262400.0},
        {nullptr, 252423993600.0},
        {nullptr, -63145526401.0},
        {nullptr, 1e300},
        {nullptr, std::numeric_limits<double>::quiet_NaN()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at);
        CFHolder<CFTypeRef> date(Date(c.at));
        CFHolder<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, date));
        if (c.text == nullptr) {
            EXPECT_EQ(xml.get(), nullptr);
            EXPECT_FALSE(CFPropertyListIsValid(date, kCFPropertyListXMLFormat_v1_0));
            continue;
        }
        ASSERT_NE(xml.get(), nullptr);
        EXPECT_NE(Bytes(xml).find(std::string("<date>") + c.text + "</date>"), std::string::npos) << Bytes(xml);
        CFHolder<CFPropertyListRef> back(Read(Bytes(xml)));
        ASSERT_NE(back.get(), nullptr);
        // Exact comparison is right here, since the accepted times are whole seconds that a double
        // holds without rounding.
        EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(back.get())), c.at);
    }
}

// What cannot be written as it is stays refused, wherever it lies.
TEST(CFPropertyListWriter, RefusesWhatItCannotWriteAsItIs) {
    // Has no terminator and is always passed with its length of 3; Str would stop at the zero and
    // make just "a".
    const UInt8 zero[] = {'a', 0, 'b'};
    const struct {
        const char *name;
        std::function<CFTypeRef()> make;
    } cases[] = {
        {"zero byte in a string", [&] { return ArrayOf({Str("fine"), CFStringCreateWithBytes(nullptr, zero, 3, kCFStringEncodingUTF8, false)}); }},
        {"zero byte in a key", [&] {
             CFMutableDictionaryRef d = Dictionary();
             CFHolder<CFStringRef> k(CFStringCreateWithBytes(nullptr, zero, 3, kCFStringEncodingUTF8, false));
             // Set takes its key as a C string and so cannot express this one. The dictionary
             // retains the constant itself, so no extra retain is needed.
             CFDictionarySetValue(d, k, kCFBooleanTrue);
             return d;
         }},
        {"key that is not a string", [] {
             CFMutableDictionaryRef d = Dictionary();
             // The dictionary's callbacks accept a number as a key, so building the object
             // succeeds and the refusal has to come from the writer.
             CFHolder<CFTypeRef> k(Integer(1));
             CFDictionarySetValue(d, k, kCFBooleanTrue);
             return d;
         }},
        {"URL deep inside", [] { return Nested(5, CFURLCreateWithString(nullptr, CFSTR("file:///tmp/"), nullptr)); }},
        {"one level too deep", [] { return Nested(513, Str("x")); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CFHolder<CFTypeRef> obj(c.make());
        EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, obj), nullptr);
        // The validity check has to agree with the writer, so that a caller can ask beforehand.
        EXPECT_FALSE(CFPropertyListIsValid(obj, kCFPropertyListXMLFormat_v1_0));
    }
}
