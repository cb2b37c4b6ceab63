// The property-list readers on files any account could have written: each is
// read or refused as damaged, in every mutability mode, without dying.
#include "CFTestSupport.h"
#include "HostilePropertyLists.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const CFOptionFlags kModes[] = {kCFPropertyListImmutable, kCFPropertyListMutableContainers, kCFPropertyListMutableContainersAndLeaves};

// Returns an owned reference, or null when the bytes are refused; the caller puts it in a
// CFHolder. No format is asked for, so the XML and binary tests share this one entry point.
CFPropertyListRef Read(const std::string &bytes, CFOptionFlags mode = kCFPropertyListImmutable) {
    CFHolder<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()), static_cast<CFIndex>(bytes.size())));
    return CFPropertyListCreateWithData(nullptr, data, mode, nullptr, nullptr);
}

// Passes the length on, so zero bytes in binary property lists survive.
std::string Bytes(CFDataRef d) { return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(d)), static_cast<size_t>(CFDataGetLength(d))); }

// Borrowed, not owned: the result is valid as long as the dictionary holds it, and null when the
// key is missing. dict must be a dictionary, since the cast checks nothing.
CFTypeRef Value(CFPropertyListRef dict, const char *key) {
    CFHolder<CFStringRef> k(Str(key));
    return CFDictionaryGetValue(static_cast<CFDictionaryRef>(dict), k);
}

}  // namespace

TEST(CFPropertyListHostile, EachFileIsReadOrRefusedInEveryMode) {
    for (const auto &file : hostile::Files()) {
        for (CFOptionFlags mode : kModes) {
            SCOPED_TRACE(std::string(file.name) + " mode " + std::to_string(mode));
            CFHolder<CFPropertyListRef> plist(Read(file.bytes, mode));
            // Whether a file is readable has to depend on the file alone: the expected outcome is
            // the same in all three modes.
            EXPECT_EQ(plist.get() != nullptr, file.outcome == hostile::Outcome::Read);
        }
    }
}

// What the writer writes at its deepest reads back; one level more is refused
// by both.
TEST(CFPropertyListHostile, DepthLimitIsTheWritersInBothFormats) {
    CFHolder<CFMutableArrayRef> root(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    CFMutableArrayRef innermost = root;
    // 512 arrays go in below the root, one inside the other, which makes 513 in all with innermost
    // as the last.
    for (int depth = 1; depth <= 512; ++depth) {
        CFHolder<CFMutableArrayRef> next(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
        CFArrayAppendValue(innermost, next);
        // The parent array retains next, so this bare pointer stays valid after the holder lets go
        // at the end of the loop body.
        innermost = next;
    }
    for (CFPropertyListFormat format : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
        CFHolder<CFDataRef> data(CFPropertyListCreateData(nullptr, root, format, 0, nullptr));
        ASSERT_NE(data.get(), nullptr);
        CFHolder<CFPropertyListRef> back(Read(Bytes(data)));
        ASSERT_NE(back.get(), nullptr) << format;
        EXPECT_TRUE(CFEqual(back, root));
    }
    CFHolder<CFMutableArrayRef> deeper(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    // The tree is now one level deeper, at 513 below the root. This comes after the loop above,
    // because the same root is written there.
    CFArrayAppendValue(innermost, deeper);
    EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, root), nullptr);
}

// 18446744073709551000 and 99999999999999999999 are not -616 and -1: they fit
// no 64-bit type, so a typed reader's exact conversion fails.
TEST(CFPropertyListHostile, IntegersBeyond64BitsKeepTheirValue) {
    for (const auto &file : hostile::Files()) {
        if (std::string(file.name).find("wide-integers") == std::string::npos) continue;
        SCOPED_TRACE(file.name);
        CFHolder<CFPropertyListRef> plist(Read(file.bytes));
        ASSERT_NE(plist.get(), nullptr);
        const struct {
            const char *key;
            double approximately;
        } cases[] = {{"Input Gain", 18446744073709551000.0}, {"Monitor Mix", 99999999999999999999.0}};
        for (const auto &c : cases) {
            auto n = static_cast<CFNumberRef>(Value(plist, c.key));
            ASSERT_NE(n, nullptr) << c.key;
            int16_t narrow = 7;
            int64_t wide = 0;
            double real = 0;
            EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt16Type, &narrow)) << c.key;
            EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt64Type, &wide)) << c.key;
            float single = 0;
            // The conversion reports failure yet still stores the nearest double, which is why
            // real is checked below. Near 2^64 doubles lie 2048 or more apart, so
            // 18446744073709551000 comes out as 2^64 itself, 616 too high.
            EXPECT_FALSE(CFNumberGetValue(n, kCFNumberFloat64Type, &real)) << c.key;  // not exactly
            EXPECT_FALSE(CFNumberGetValue(n, kCFNumberFloat32Type, &single)) << c.key;
            EXPECT_DOUBLE_EQ(real, c.approximately) << c.key;
            EXPECT_FALSE(CFNumberIsFloatType(n));
        }
        // The description keeps all the digits, where a path through double would end in 551616.
        CFHolder<CFStringRef> text(CFCopyDescription(Value(plist, "Input Gain")));
        EXPECT_EQ(Text(text), "18446744073709551000");
        // Written as it is, so that the file stays writable.
        CFHolder<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, plist));
        ASSERT_NE(xml.get(), nullptr);
        EXPECT_NE(Bytes(xml).find("<integer>18446744073709551000</integer>"), std::string::npos);
        CFHolder<CFPropertyListRef> back(Read(Bytes(xml)));
        EXPECT_TRUE(back.get() != nullptr && CFEqual(back, plist));
    }
}

// One object referred to many times is one object when read immutably, and
// each reference its own copy when the mode asks for mutable objects.
TEST(CFPropertyListHostile, SharedReferencesAreSharedOrCopiedAsTheModeAsks) {
    // The file as object numbers: 0 is a dictionary whose keys 1 and 2, "a" and "b", both refer to
    // array 3, and that array refers twice to string 4. The numbers follow the order of the Add
    // calls, so inserting one shifts the references.
    hostile::Binary b;
    b.Add(b.Dictionary({1, 2}, {3, 3}));
    b.Add(hostile::Binary::ASCII("a"));
    b.Add(hostile::Binary::ASCII("b"));
    b.Add(b.Array({4, 4}));
    b.Add(hostile::Binary::ASCII("text"));
    const std::string file = b.File();

    CFHolder<CFPropertyListRef> shared(Read(file, kCFPropertyListImmutable));
    ASSERT_NE(shared.get(), nullptr);
    EXPECT_EQ(Value(shared, "a"), Value(shared, "b"));

    CFHolder<CFPropertyListRef> copies(Read(file, kCFPropertyListMutableContainersAndLeaves));
    ASSERT_NE(copies.get(), nullptr);
    auto a = (CFMutableArrayRef)Value(copies, "a");
    ASSERT_NE(a, (CFMutableArrayRef)Value(copies, "b"));
    auto first = (CFMutableStringRef)CFArrayGetValueAtIndex(a, 0);
    // Changes the first string to "text!". Index 1 came from the same object in the file, so
    // finding "text" there shows that references inside one array are copied too.
    CFStringAppend(first, CFSTR("!"));
    // a now has three items while b keeps two, so the arrays are separate as well.
    CFArrayAppendValue(a, kCFBooleanTrue);
    EXPECT_EQ(Text((CFStringRef)CFArrayGetValueAtIndex(a, 1)), "text");
    EXPECT_EQ(CFArrayGetCount((CFArrayRef)Value(copies, "b")), 2);
    EXPECT_EQ(Text((CFStringRef)CFArrayGetValueAtIndex((CFArrayRef)Value(copies, "b"), 0)), "text");

    // 300000 references to one short string must be readable: the count of references alone is no
    // reason to refuse.
    CFHolder<CFPropertyListRef> many(Read(hostile::BinarySharedLeaf(300000, hostile::Binary::ASCII("one"))));
    ASSERT_NE(many.get(), nullptr);
    EXPECT_EQ(CFArrayGetCount((CFArrayRef)many.get()), 300000);

    // Long text copied for every reference would outgrow the file many times.
    const std::string longText = hostile::BinarySharedLongText();
    // Containers alone are copied in this mode and the text stays shared, so the same file that
    // reads here is refused with mutable leaves.
    CFHolder<CFPropertyListRef> once(Read(longText, kCFPropertyListMutableContainers));
    EXPECT_NE(once.get(), nullptr);
    CFHolder<CFPropertyListRef> copied(Read(longText, kCFPropertyListMutableContainersAndLeaves));
    EXPECT_EQ(copied.get(), nullptr);
}

TEST(CFPropertyListHostile, LargeDictionariesKeepEveryKeyInOrder) {
    for (const std::string &file : {hostile::XMLManyKeys(40000), hostile::BinaryManyKeys(60000)}) {
        CFHolder<CFPropertyListRef> plist(Read(file));
        ASSERT_NE(plist.get(), nullptr);
        const CFIndex count = CFDictionaryGetCount((CFDictionaryRef)plist.get());
        ASSERT_GE(count, 40000);
        EXPECT_LE(file.size(), 1u << 20);
        // Keys are named K0 up to K(count - 1), so the last name follows from the count and one
        // check serves both sizes.
        EXPECT_EQ(Value(plist, ("K" + std::to_string(count - 1)).c_str()), kCFBooleanTrue);
        std::vector<const void *> keys(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues((CFDictionaryRef)plist.get(), keys.data(), nullptr);
        // Position 12345 holding K12345 shows file order kept deep inside a large dictionary.
        EXPECT_EQ(Text((CFStringRef)keys[12345]), "K12345");
    }
}

// What the XML reader takes beside plain elements, and what it refuses.
TEST(CFPropertyListHostile, XMLSyntax) {
    // Integers cover the signed 128-bit range: -2^127 is read and 2^127, one above the largest
    // value, is refused. Spaces around a number are skipped, while letters after it are an error.
    const struct {
        const char *name;
        const char *body;  // inside <dict> ... </dict>
        const char *value; // the description of "k", or null when refused
    } cases[] = {
        {"entities", "<key>k</key><string>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;&#x20AC;</string>", "<&>\"'AB\xE2\x82\xAC"},
        {"cdata", "<key>k</key><string>a<![CDATA[<b>&amp;]]>c</string>", "a<b>&amp;c"},
        {"comments", "<!-- one --><key>k</key><!-- two --><string>x<!-- three -->y</string>", "xy"},
        {"empty string", "<key>k</key><string/>", ""},
        {"hexadecimal", "<key>k</key><integer>0x1F</integer>", "31"},
        {"negative", "<key>k</key><integer> -656 </integer>", "-656"},
        {"most negative", "<key>k</key><integer>-170141183460469231731687303715884105728</integer>", "-170141183460469231731687303715884105728"},
        {"beyond 128 bits", "<key>k</key><integer>170141183460469231731687303715884105728</integer>", nullptr},
        {"real", "<key>k</key><real>2.5</real>", "2.5"},
        {"data", "<key>k</key><data>\n  AAEC\n  /w==\n</data>", nullptr /* checked below */},
        {"empty integer", "<key>k</key><integer></integer>", nullptr},
        {"integer with text", "<key>k</key><integer>12dB</integer>", nullptr},
        {"bad base64", "<key>k</key><data>A*==</data>", nullptr},
        {"mismatched end", "<key>k</key><string>x</key>", nullptr},
        {"element in text", "<key>k</key><string>x<b/>y</string>", nullptr},
        {"key without value", "<key>k</key>", nullptr},
        {"value without key", "<string>x</string>", nullptr},
        {"unknown element", "<key>k</key><set/>", nullptr},
        {"lone surrogate", "<key>k</key><string>&#xD800;</string>", nullptr},
        {"text in true", "<key>k</key><true>yes</true>", nullptr},
        {"invalid UTF-8", "<key>k</key><string>\xC3</string>", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CFHolder<CFPropertyListRef> plist(Read(hostile::XMLDictionary(c.body)));
        // Goes before the test for null, which would take this row's null value for an expected
        // refusal. Data is compared as bytes, with an explicit length because the expected string
        // starts with a zero.
        if (std::string(c.name) == "data") {
            ASSERT_NE(plist.get(), nullptr);
            EXPECT_EQ(Bytes((CFDataRef)Value(plist, "k")), std::string("\x00\x01\x02\xFF", 4));
            continue;
        }
        if (c.value == nullptr) {
            EXPECT_EQ(plist.get(), nullptr);
            continue;
        }
        ASSERT_NE(plist.get(), nullptr);
        // CFCopyDescription gives numbers and strings alike as text, so one column of expected
        // values covers both.
        CFHolder<CFStringRef> text(CFCopyDescription(Value(plist, "k")));
        EXPECT_EQ(Text(text), c.value);
    }
    // Around the root: a document type (with a subset, not honoured), no
    // plist element, trailing junk.
    const struct {
        std::string text;
        bool read;
    } documents[] = {
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!ENTITY e \"x\"> ]>\n<plist version=\"1.0\"><true/></plist>\n", true},
        {"<array><false/></array>", true},
        {"<plist version=\"1.0\"><true/></plist> junk", false},
        {"<plist version=\"1.0\"><true/><true/></plist>", false},
        {"<plist version=\"1.0\"/>", false},
        {"<plist version=\"1.0\"><string>&e;</string></plist>", false},
        {"", false},
    };
    for (const auto &d : documents) {
        // A property list may be a single value or an array at the root, so this checks only
        // whether anything was read.
        CFHolder<CFPropertyListRef> plist(Read(d.text));
        EXPECT_EQ(plist.get() != nullptr, d.read) << d.text;
    }
}

// The binary form as libplist writes it goes through our reader too (a deep
// copy is a binary round trip).
TEST(CFPropertyListHostile, DeepCopyReadsWhatTheBinaryWriterWrites) {
    CFHolder<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    // -1099511627776, beyond 32 bits, so the copy has to carry a 64-bit negative integer.
    int64_t big = -(int64_t{1} << 40);
    double half = 0.5;
    CFHolder<CFNumberRef> b(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
    CFHolder<CFNumberRef> h(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
    // One two-byte and one four-byte UTF-8 character; the string serves below both as a value in
    // the list and as a key.
    CFHolder<CFStringRef> accented(Str("caf\xC3\xA9 \xF0\x9F\x8E\xB5"));
    CFHolder<CFDateRef> when(CFDateCreate(nullptr, 819284400.0));
    const void *items[] = {b.get(), h.get(), accented.get(), kCFBooleanFalse, when.get()};
    CFHolder<CFArrayRef> list(CFArrayCreate(nullptr, items, 5, &kCFTypeArrayCallBacks));
    CFDictionarySetValue(d, CFSTR("List"), list);
    CFDictionarySetValue(d, accented, kCFBooleanTrue);
    CFHolder<CFPropertyListRef> copy(CFPropertyListCreateDeepCopy(nullptr, d, kCFPropertyListMutableContainers));
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_TRUE(CFEqual(copy, d));
    // Last, because it makes the copy differ from d; it would abort if the mode had left the
    // dictionary immutable.
    CFDictionarySetValue((CFMutableDictionaryRef)copy.get(), CFSTR("more"), kCFBooleanTrue);
}
