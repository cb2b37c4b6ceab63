// The settings file against an independent property-list implementation,
// Python's plistlib: what it writes (XML and binary) we read, and what we
// write it reads with the same values.
#include "SettingsFolderTest.h"

#include "CFPreferences_SharedAppValue.h"

namespace {

const char *const kDomain = "com.velto.InteropDomain";

// Takes the path and the form as arguments. The values cover a negative number, the 16-bit
// minimum, the 32-bit maximum, a string and nested containers.
const char *const kWriteWithPython = R"PY(
import plistlib, sys
path, form = sys.argv[1], sys.argv[2]
values = {
    "Input Gain": 16,
    "Monitor Mix": -656,
    "Output Volume": 0,
    "CFBundleShortVersionString": "1.9.1",
    "Smallest": -32768,
    "Largest": 2147483647,
    "Nested": {"Flag": True, "List": [1, -2, "three"]},
}
with open(path, "wb") as out:
    plistlib.dump(values, out, fmt=plistlib.FMT_BINARY if form == "binary" else plistlib.FMT_XML)
)PY";

// Types are compared as well, because in Python 16 == 16.0, so a number stored as a real would
// pass on equality alone. sys.exit with a text prints it to stderr and ends with code 1, which
// RunPython hands back together with the text.
const char *const kReadWithPython = R"PY(
import plistlib, sys
with open(sys.argv[1], "rb") as source:
    data = source.read()
if not data.startswith(b"<?xml"):
    sys.exit("not the XML form")
values = plistlib.loads(data)
expected = {"Input Gain": 16, "Monitor Mix": -656, "Output Volume": 0, "CFBundleShortVersionString": "1.9.1"}
for key, value in expected.items():
    if values.get(key) != value or type(values.get(key)) is not type(value):
        sys.exit("%s: %r instead of %r" % (key, values.get(key), value))
print("ok")
)PY";

// The parameter is the form that plistlib writes. The base class makes fDomain in its SetUp, so it
// can be used in test bodies but not in the constructor.
class PlistInteropTest : public SettingsDomainTest, public ::testing::WithParamInterface<const char *> {
protected:
    PlistInteropTest() : SettingsDomainTest(kDomain) {}
    long long Integer(const char *key) {
        CFHolder<CFStringRef> name(MakeCFString(key));
        CFHolder<CFPropertyListRef> value(CFPreferences_CopySharedAppValue(name.get(), fDomain));
        // A missing key gives ToInteger's sentinel, so it shows up as a failed comparison and not
        // as a crash.
        return ToInteger(value.get());
    }
};

TEST_P(PlistInteropTest, FilesWrittenByPlistlibAreRead) {
    const std::string path = SettingsPath(kDomain);
    // Python's open creates the file but not the folders above it.
    MakeParentFolders(path);
    std::string output;
    ASSERT_EQ(RunPython(kWriteWithPython, {path, GetParam()}, &output), 0) << output;

    EXPECT_EQ(Integer("Input Gain"), 16);
    EXPECT_EQ(Integer("Monitor Mix"), -656);
    EXPECT_EQ(Integer("Output Volume"), 0);
    EXPECT_EQ(Integer("Smallest"), -32768);
    EXPECT_EQ(Integer("Largest"), 2147483647);
    CFHolder<CFPropertyListRef> version(CFPreferences_CopySharedAppValue(CFSTR("CFBundleShortVersionString"), fDomain));
    EXPECT_EQ(ToString(version.get()), "1.9.1");

    CFHolder<CFMutableDictionaryRef> all(CFPreferences_CopySharedPrefsDictionary(fDomain));
    ASSERT_TRUE(all);
    // Values fetched with a Get function are not owned here. They stay valid as long as the
    // dictionary in all does, so they are not released.
    auto nested = (CFDictionaryRef)CFDictionaryGetValue(all.get(), CFSTR("Nested"));
    ASSERT_NE(nested, nullptr);
    // Comparing pointers is enough, as Core Foundation has one object for true.
    EXPECT_EQ(CFDictionaryGetValue(nested, CFSTR("Flag")), kCFBooleanTrue);
    auto list = (CFArrayRef)CFDictionaryGetValue(nested, CFSTR("List"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(CFArrayGetCount(list), 3);
    EXPECT_EQ(ToInteger(CFArrayGetValueAtIndex(list, 1)), -2);
    EXPECT_EQ(ToString(CFArrayGetValueAtIndex(list, 2)), "three");

    // Our next write keeps what plistlib wrote and turns the file into XML.
    long long gain = 20;
    CFHolder<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongLongType, &gain));
    ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("Input Gain"), number.get(), fDomain));
    EXPECT_EQ(Integer("Input Gain"), 20);
    EXPECT_EQ(Integer("Monitor Mix"), -656);
    // Searching backwards from position 0 tests whether the file starts with this text. In the
    // binary run this shows that the form has changed.
    EXPECT_EQ(ReadFile(path).rfind("<?xml", 0), 0u);
}

// The form becomes the last part of the test name, where GoogleTest accepts letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Forms, PlistInteropTest, ::testing::Values("xml", "binary"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// Needs no parameter, since our side writes one form, so it uses the plain folder fixture and
// makes the domain string itself.
TEST_F(SettingsFolderTest, FilesWeWriteAreReadByPlistlibWithTheSameValues) {
    CFHolder<CFStringRef> domain(MakeCFString(kDomain));
    const struct {
        const char *key;
        SInt16 value;
    } values[] = {{"Input Gain", 16}, {"Monitor Mix", -656}, {"Output Volume", 0}};
    for (const auto &entry : values) {
        CFHolder<CFStringRef> key(MakeCFString(entry.key));
        // The numbers go in as 16-bit values, and -656 checks that the sign survives the trip to a
        // reader with unbounded integers.
        CFHolder<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt16Type, &entry.value));
        ASSERT_TRUE(CFPreferences_SetSharedAppValue(key.get(), number.get(), domain.get()));
    }
    ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("CFBundleShortVersionString"), CFSTR("1.9.1"), domain.get()));
    std::string output;
    EXPECT_EQ(RunPython(kReadWithPython, {SettingsPath(kDomain)}, &output), 0) << output;
    // RunPython merges stderr into the output, so an exact match also fails on a stray warning.
    EXPECT_EQ(output, "ok\n");
}

}  // namespace
