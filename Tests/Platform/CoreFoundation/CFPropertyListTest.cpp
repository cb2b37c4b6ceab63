/*
 * Checks that property lists survive being written and read through the CoreFoundation calls, and
 * that bad input is refused with a null result. Tests build a dictionary or an XML text, turn it
 * into bytes, parse these and compare single values or the whole. Two of them exchange files with
 * Python's plistlib through a temporary folder, so that a mistake shared by our reader and writer
 * would still show. Values fetched from a collection are borrowed and used only while the holder
 * of that collection lives.
 */
#include "CFTestSupport.h"

#include <gtest/gtest.h>

#include "ProgramRun.h"
#include "ShellCommand.h"
#include "TestFiles.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <fstream>

namespace {

// The caller owns the result. The length is passed explicitly, so zero bytes inside the text reach
// the parser, as the zero-byte test needs.
CFDataRef DataOf(const std::string &s) { return CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(s.data()), static_cast<CFIndex>(s.size())); }
// Copies by length, not up to a zero byte. Callers first assert that the data is not null.
std::string StringOf(CFDataRef d) { return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(d)), static_cast<size_t>(CFDataGetLength(d))); }

// Returns a dictionary the caller must release. It mixes a negative and a positive integer, a
// string beyond ASCII, a boolean, binary data and a nested array. The type callbacks make it
// retain its values, so the local holders may let go on return. Other tests check these exact
// values, so a change here must be carried over to them.
CFMutableDictionaryRef SampleDictionary() {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    int16_t mix = -656, gain = 16;
    CFHolder<CFNumberRef> m(CFNumberCreate(nullptr, kCFNumberSInt16Type, &mix));
    CFHolder<CFNumberRef> g(CFNumberCreate(nullptr, kCFNumberSInt16Type, &gain));
    CFDictionarySetValue(d, CFSTR("Input Gain"), g);
    CFDictionarySetValue(d, CFSTR("Monitor Mix"), m);
    // The two escaped bytes are the UTF-8 form of U+00E9; the Python test compares against that
    // character.
    CFDictionarySetValue(d, CFSTR("CFBundleShortVersionString"), CFSTR("1.9.1 \xC3\xA9"));
    CFDictionarySetValue(d, CFSTR("Flag"), kCFBooleanTrue);
    UInt8 raw[] = {0, 255};
    CFHolder<CFDataRef> blob(CFDataCreate(nullptr, raw, 2));
    CFDictionarySetValue(d, CFSTR("Blob"), blob);
    const void *items[] = {CFSTR("a"), g.get()};
    CFHolder<CFArrayRef> list(CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
    CFDictionarySetValue(d, CFSTR("List"), list);
    return d;
}

// Runs the script from a temporary folder of its own and returns its output. A non-zero exit fails
// the calling test but does not stop it, and the output is shown with the failure.
std::string RunPython(const std::string &script) {
    TempDir dir;
    std::string path = dir.path + "/script.py";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the interpreter opens it.
    std::ofstream(path) << script;
    int status = -1;
    std::string out = CantorTest::RunShell(std::string(PYTHON3) + " " + path, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

}  // namespace

TEST(CFPropertyList, XMLRoundTripKeepsValuesAndNegativeIntegers) {
    CFHolder<CFMutableDictionaryRef> d(SampleDictionary());
    CFHolder<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, d));
    ASSERT_NE(xml.get(), nullptr);
    std::string text = StringOf(xml);
    EXPECT_NE(text.find("<?xml"), std::string::npos);
    // Looks at the text itself, since a reader and writer that both mishandled the sign could
    // still agree. Taken as unsigned 16-bit, -656 would appear as 64880.
    EXPECT_NE(text.find("<integer>-656</integer>"), std::string::npos);
    CFHolder<CFPropertyListRef> back(CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListImmutable, nullptr));
    ASSERT_NE(back.get(), nullptr);
    // Compares contents: the parsed copy is immutable and the original is mutable, yet they must
    // be equal.
    EXPECT_TRUE(CFEqual(back, d));
}

TEST(CFPropertyList, NonPropertyListValuesAndGarbageFail) {
    CFHolder<CFMutableDictionaryRef> d(SampleDictionary());
    CFHolder<CFURLRef> url(CFURLCreateWithString(nullptr, CFSTR("https://example.invalid/"), nullptr));
    CFDictionarySetValue(d, CFSTR("URL"), url);
    // A dictionary can hold a URL, but a property list cannot. One such value makes the whole
    // write fail; the key is not silently dropped.
    EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, d), nullptr);
    CFHolder<CFDataRef> junk(DataOf("not a plist at all"));
    EXPECT_EQ(CFPropertyListCreateFromXMLData(nullptr, junk, 0, nullptr), nullptr);
    // Well formed up to the point where it stops: the key has no value, and the dictionary and
    // plist are left open.
    CFHolder<CFDataRef> truncated(DataOf("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"));
    EXPECT_EQ(CFPropertyListCreateFromXMLData(nullptr, truncated, 0, nullptr), nullptr);
}

// Parses the same bytes with each of the three options and tries to change the result.
// EXPECT_DEATH runs its statement in a child process, so the objects here stay as they were and
// the test goes on afterwards.
TEST(CFPropertyListDeathTest, MutabilityOptionsAreHonoured) {
    CFHolder<CFMutableDictionaryRef> d(SampleDictionary());
    CFHolder<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, d));
    CFHolder<CFPropertyListRef> immutable(CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListImmutable, nullptr));
    EXPECT_DEATH(CFDictionarySetValue((CFMutableDictionaryRef)immutable.get(), CFSTR("k"), CFSTR("v")), "immutable");

    CFHolder<CFPropertyListRef> containers(CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListMutableContainers, nullptr));
    CFDictionarySetValue((CFMutableDictionaryRef)containers.get(), CFSTR("k"), CFSTR("v"));
    // A borrowed reference to the array inside the plist, so the append changes the plist itself.
    auto list = (CFMutableArrayRef)CFDictionaryGetValue((CFDictionaryRef)containers.get(), CFSTR("List"));
    CFArrayAppendValue(list, CFSTR("nested containers are mutable too"));
    // With mutable containers only, a string leaf must still refuse changes.
    auto version = (CFMutableStringRef)CFDictionaryGetValue((CFDictionaryRef)containers.get(), CFSTR("CFBundleShortVersionString"));
    EXPECT_DEATH(CFStringAppend(version, CFSTR("!")), "immutable");

    CFHolder<CFPropertyListRef> leaves(CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListMutableContainersAndLeaves, nullptr));
    // The same key from the third parse, where leaves are mutable too, so the append must now
    // succeed.
    version = (CFMutableStringRef)CFDictionaryGetValue((CFDictionaryRef)leaves.get(), CFSTR("CFBundleShortVersionString"));
    CFStringAppend(version, CFSTR("!"));
    EXPECT_EQ(Text(version), "1.9.1 \xC3\xA9!");
}

// Interoperability with an independent implementation (Python's plistlib).
TEST(CFPropertyList, ReadsWhatPlistlibWritesInXMLAndBinary) {
    TempDir dir;
    // The doubled backslashes leave the escapes for Python to interpret. One dictionary is saved
    // twice, as x.plist in XML and as b.plist in binary.
    RunPython("import plistlib\n"
              "v = {'Input Gain': 16, 'Monitor Mix': -656, 'Output Volume': 0, 'Name': 'caf\\u00e9', 'Big': 2**40,\n"
              "     'Ok': True, 'Blob': b'\\x00\\xff', 'List': [1, 'two', 3.5]}\n"
              "for fmt, name in ((plistlib.FMT_XML, 'x'), (plistlib.FMT_BINARY, 'b')):\n"
              "    open('" + dir.path + "/' + name + '.plist', 'wb').write(plistlib.dumps(v, fmt=fmt))\n");
    for (const char *name : {"x", "b"}) {
        SCOPED_TRACE(name);
        CFHolder<CFDataRef> data(DataOf(TestSupport::ReadFile(dir.path + "/" + name + ".plist")));
        // Nothing tells the reader which format to expect: the same call must recognise both from
        // the bytes.
        CFHolder<CFPropertyListRef> plist(CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr));
        ASSERT_NE(plist.get(), nullptr);
        auto dict = (CFDictionaryRef)plist.get();
        int16_t mix = 0;
        ASSERT_TRUE(CFNumberGetValue((CFNumberRef)CFDictionaryGetValue(dict, CFSTR("Monitor Mix")), kCFNumberSInt16Type, &mix));
        EXPECT_EQ(mix, -656);
        // 2 to the power 40 is 1099511627776, too large for 32 bits, so a reader that narrows
        // integers fails here.
        int64_t big = 0;
        CFNumberGetValue((CFNumberRef)CFDictionaryGetValue(dict, CFSTR("Big")), kCFNumberSInt64Type, &big);
        EXPECT_EQ(big, 1LL << 40);
        EXPECT_EQ(Text((CFStringRef)CFDictionaryGetValue(dict, CFSTR("Name"))), "caf\xC3\xA9");
        // A pointer comparison is enough, because kCFBooleanTrue is a single shared object.
        EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("Ok")), kCFBooleanTrue);
        EXPECT_EQ(CFDataGetLength((CFDataRef)CFDictionaryGetValue(dict, CFSTR("Blob"))), 2);
        EXPECT_EQ(CFArrayGetCount((CFArrayRef)CFDictionaryGetValue(dict, CFSTR("List"))), 3);
    }
}

TEST(CFPropertyList, PlistlibReadsWhatWeWrite) {
    TempDir dir;
    CFHolder<CFMutableDictionaryRef> d(SampleDictionary());
    // Beyond 64 bits and beyond 2069, as a file written by another account may hold.
    CFHolder<CFDataRef> wideXML(DataOf("<plist version=\"1.0\"><integer>-170141183460469231731687303715884105728</integer></plist>"));
    // The value is -2 to the power 127, which no 64-bit integer type can hold, so the number is
    // obtained by parsing.
    CFHolder<CFPropertyListRef> wide(CFPropertyListCreateWithData(nullptr, wideXML, 0, nullptr, nullptr));
    ASSERT_NE(wide.get(), nullptr);
    CFDictionarySetValue(d, CFSTR("Wide"), wide);
    // 3129235200 seconds are 36218 days after 2001-01-01, which is 2100-03-01. 2100 is not a leap
    // year; counting it as one would give 29 February instead.
    CFHolder<CFDateRef> when(CFDateCreate(nullptr, 3129235200.0));
    CFDictionarySetValue(d, CFSTR("When"), when);
    CFHolder<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, d));
    ASSERT_NE(xml.get(), nullptr);
    std::ofstream(dir.path + "/ours.plist", std::ios::binary) << StringOf(xml);
    std::string out = RunPython("import plistlib\n"
                                "v = plistlib.load(open('" + dir.path + "/ours.plist', 'rb'))\n"
                                "print(v['Monitor Mix'], v['Input Gain'], v['CFBundleShortVersionString'] == '1.9.1 \\u00e9', v['Flag'],\n"
                                "      v['Blob'] == b'\\x00\\xff', v['List'], v['Wide'] == -2**127, v['When'].isoformat())\n");
    // One line in the order of the print call. Python does the comparisons for the string, the
    // data and the wide integer, so they appear as True.
    EXPECT_EQ(out, "-656 16 True True True ['a', 16] True 2100-03-01T00:00:00\n");
}

// Settings files lie in a folder every account can write: no content may
// bring the reader down.
TEST(CFPropertyList, ZeroBytesInsideStringsDoNotAbortTheReader) {
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>x";
    const std::string tail = "y</string></dict></plist>";
    // A raw zero byte, a character reference to zero, and two raw zero bytes. The raw ones need an
    // explicit length, since a plain literal would end at its first zero.
    for (const std::string &middle : {std::string(1, '\0'), std::string("&#0;"), std::string("\0\0", 2)}) {
        CFHolder<CFDataRef> data(DataOf(head + middle + tail));
        CFHolder<CFPropertyListRef> plist(CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr));
        if (plist.get() == nullptr) continue;  // refusing is as good as reading
        // The cast below checks nothing, so the type is established first.
        ASSERT_EQ(CFGetTypeID(plist), CFDictionaryGetTypeID());
        auto value = (CFStringRef)CFDictionaryGetValue((CFDictionaryRef)plist.get(), CFSTR("a"));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(Text(value).front(), 'x');
    }
}

// A date leaf must not make a whole settings file unreadable (the next write
// would then replace it with a one-key file).
TEST(CFPropertyList, DatesRoundTrip) {
    const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>When</key><date>2026-12-18T11:00:00Z</date>"
                            "<key>Input Gain</key><integer>20</integer></dict></plist>";
    CFHolder<CFDataRef> data(DataOf(xml));
    CFHolder<CFPropertyListRef> plist(CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr));
    ASSERT_NE(plist.get(), nullptr);
    auto when = (CFDateRef)CFDictionaryGetValue((CFDictionaryRef)plist.get(), CFSTR("When"));
    ASSERT_NE(when, nullptr);
    ASSERT_EQ(CFGetTypeID(when), CFDateGetTypeID());
    // 2026-12-18 is 9482 days after 2001-01-01: 9482 * 86400 + 11 * 3600 = 819284400.
    EXPECT_DOUBLE_EQ(CFDateGetAbsoluteTime(when), 819284400.0);  // seconds since 2001-01-01
    CFHolder<CFDataRef> back(CFPropertyListCreateXMLData(nullptr, plist));
    ASSERT_NE(back.get(), nullptr);
    // The date must come back as the same text, still in UTC and in whole seconds.
    EXPECT_NE(StringOf(back).find("<date>2026-12-18T11:00:00Z</date>"), std::string::npos) << StringOf(back);
}

// XML 1.0 has no way to express a zero character, so the writer must fail as a whole; stopping at
// the zero would store "a" and lose the "b".
TEST(CFPropertyList, AStringWithAZeroByteIsRefusedRatherThanWrittenCut) {
    const UInt8 bytes[] = {'a', 0, 'b'};
    CFHolder<CFStringRef> s(CFStringCreateWithBytes(nullptr, bytes, 3, kCFStringEncodingUTF8, false));
    const void *k[] = {CFSTR("key")};
    const void *v[] = {s.get()};
    CFHolder<CFDictionaryRef> d(CFDictionaryCreate(nullptr, k, v, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, d), nullptr);
}

// Reals are read the same whatever the process's locale: a GUI takes its
// locale from the environment, and one that writes "1,5" must still read the
// shared file's "1.5" (else the file looks damaged and a save loses its keys).
// The locale is made and used in a child process: the C library keeps a
// buffer of every locale it loads, which the leak checker would report.
TEST(CFPropertyList, RealsReadTheSameInALocaleWithADecimalComma) {
    TempDir dir;
    // The locale is compiled into the temporary folder, so the test does not depend on de_DE being
    // among the machine's installed locales.
    std::string make = "localedef -i de_DE -f UTF-8 '" + dir.path + "/de_DE.UTF-8' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "localedef (Debian packages libc-bin, locales) could not make de_DE.UTF-8";
    // Each row holds the text, whether it must be accepted, and its value. "0x1p3" is hexadecimal,
    // 1 * 2^3 = 8. "1e999" is beyond the range of a double. "1,5" must be refused even though the
    // active locale would take it for one and a half.
    const struct {
        const char *text;
        bool read;
        double value;
    } cases[] = {
        {"1.5", true, 1.5},   {"-0.25", true, -0.25}, {"+2e3", true, 2000}, {"0x1p3", true, 8},
        {"1,5", false, 0},    {"1e999", false, 0},    {"--1", false, 0},    {"", false, 0},
    };
    std::string failures = TestSupport::ReportFromChild([&] {
        std::string failures;
        // Tells the C library where to find the locale just made. It is set inside the child, so
        // the test process keeps its environment.
        setenv("LOCPATH", dir.path.c_str(), 1);
        locale_t comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
        if (comma == static_cast<locale_t>(nullptr)) return std::string("de_DE.UTF-8 could not be loaded\n");
        // Changes the locale of the calling thread only, and newlocale was asked for the numeric
        // category alone.
        uselocale(comma);
        for (const auto &c : cases) {
            std::string xml = std::string("<plist version=\"1.0\"><dict><key>a</key><real>") + c.text + "</real></dict></plist>";
            CFDataRef data = DataOf(xml);
            CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
            double value = 0;
            bool read = plist != nullptr;
            if (read)
                CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist), CFSTR("a"))),
                                 kCFNumberFloat64Type, &value);
            // Exact comparison works because 1.5, -0.25, 2000 and 8 are all exact in binary.
            if (read != c.read || (read && value != c.value))
                failures += std::string(c.text) + (read ? " read as " + std::to_string(value) : std::string(" refused")) + "\n";
            // A refused text leaves no plist to release.
            if (plist) CFRelease(plist);
            CFRelease(data);
        }
        // Success is reported in words, so an empty report cannot pass for a good one.
        return failures.empty() ? std::string("all as expected") : failures;
    });
    EXPECT_EQ(failures, "all as expected");
}
