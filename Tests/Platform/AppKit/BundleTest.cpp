// Bundles: resources, localized strings by language, the strings format.
#include <AppKit/AppKit.h>
#include <Foundation/NSAutoreleasePool.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Makes the parent folders first, so a test can name a path deep inside a bundle that has no such
// folder yet. Binary mode writes the bytes exactly as given.
void Write(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sets a variable, or removes it when `value` is null, and puts the earlier state back at the end
// of the scope. Guards for the same name may nest, since they are undone in reverse order. Only
// the pointer to the name is kept, so the name must outlive the guard, as a string literal does.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : fName(name) {
        // Copied before the change: setenv and unsetenv may invalidate the text getenv points to.
        if (const char *old = getenv(name)) fOld = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (fOld) setenv(fName, fOld->c_str(), 1);
        else unsetenv(fName);
    }

private:
    const char *fName;
    // Empty if the variable was not set at all, which differs from a variable set to an empty
    // string; the destructor unsets it only in the first case.
    std::optional<std::string> fOld;
};

// Gives each test a fresh bundle on disk. The German table lacks "Only", which English has, and
// about.html exists in German and outside any language but not in English; the fallback tests rest
// on these gaps.
class BundleTest : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/appkit-bundle-XXXXXX";
        fRoot = mkdtemp(tmpl);
        fBundlePath = fRoot / "Sample.bundle";
        Write(fBundlePath / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>org.example.sample</string>"
              "<key>CFBundleExecutable</key><string>Sample</string></dict></plist>\n");
        Write(fBundlePath / "Contents/Resources/en.lproj/Localizable.strings",
              "/* English */\n\"Hello\" = \"Hello\";\n\"Only\" = \"English only\";\n");
        Write(fBundlePath / "Contents/Resources/de.lproj/Localizable.strings", "\"Hello\" = \"Hallo\";\n");
        Write(fBundlePath / "Contents/Resources/about.html", "<p>About</p>");
        Write(fBundlePath / "Contents/Resources/de.lproj/about.html", "<p>Über</p>");
    }
    void TearDown() override { fs::remove_all(fRoot); }

    NSBundle *Bundle() {
        CFStringRef path = AppKitQt::CreateCFString(fBundlePath.string());
        NSBundle *b = NSBundle::bundleWithPath(path);
        CFRelease(path);
        return b;
    }

    // In place before SetUp runs and, as a member, destroyed only after TearDown, so autoreleased
    // objects last through the whole test body.
    NSRef<NSAutoreleasePool> fPool{NSAlloc<NSAutoreleasePool>()->init()};
    fs::path fRoot, fBundlePath;
};

}  // namespace

// The fallback works for each key, not for a whole table: under German, "Hello" comes from
// de.lproj while "Only" comes from en.lproj. French has no folder here, so it gets English.
TEST_F(BundleTest, LocalizedStringsFollowTheUsersLanguageKeyByKeyWithEnglishBehind) {
    struct Case {
        const char *language;
        const char *key;
        const char *expected;
    } cases[] = {
        {"de_DE.UTF-8", "Hello", "Hallo"},
        {"de_DE.UTF-8", "Only", "English only"},
        {"fr_FR.UTF-8", "Hello", "Hello"},
        {"C", "Hello", "Hello"},
        {"de_DE.UTF-8", "Missing", "Missing"},  // no value given: the key itself
    };
    // These three take precedence over LANG, so they are removed; otherwise the settings of the
    // machine running the test would decide the language.
    ScopedEnv language("LANGUAGE", nullptr), all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
    for (const auto &c : cases) {
        ScopedEnv lang("LANG", c.language);
        NSBundle *bundle = Bundle();
        ASSERT_NE(bundle, nullptr);
        CFStringRef key = AppKitQt::CreateCFString(std::string(c.key));
        EXPECT_EQ(AppKitQt::ToUTF8(bundle->localizedStringForKey(key, nullptr, nullptr)), c.expected) << c.language << " " << c.key;
        CFRelease(key);
    }
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    // With a value given, a key that no table holds answers that value instead of the key itself.
    EXPECT_TRUE(CFEqual(Bundle()->localizedStringForKey(CFSTR("Missing"), CFSTR("Fallback"), nullptr), CFSTR("Fallback")));
    EXPECT_EQ(AppKitQt::ToUTF8(Bundle()->pathForResource(CFSTR("about"), CFSTR("html"))),
              (fBundlePath / "Contents/Resources/de.lproj/about.html").string());
    // LANGUAGE now outranks the German LANG still in force. Neither fr.lproj nor en.lproj has
    // about.html, so the copy directly in Resources is found and the German one is passed over.
    ScopedEnv first("LANGUAGE", "fr:en");
    EXPECT_EQ(AppKitQt::ToUTF8(Bundle()->pathForResource(CFSTR("about"), CFSTR("html"))),
              (fBundlePath / "Contents/Resources/about.html").string());
    // Contents/Info.plist does exist one level above Resources, so null here means the path was
    // refused, not that the file was missing.
    EXPECT_EQ(Bundle()->pathForResource(CFSTR("../Info"), CFSTR("plist")), nullptr);
    EXPECT_EQ(Bundle()->pathForResource(CFSTR("none"), CFSTR("html")), nullptr);
}

// A table once read stays with the bundle in every language, key by key,
// when its files go (an uninstaller that removes its own bundle).
TEST_F(BundleTest, ATableReadOnceOutlivesTheBundlesFiles) {
    // Exists but is not asked for until the files are gone, so the last case gets its key "Other"
    // back and not "Other table".
    Write(fBundlePath / "Contents/Resources/en.lproj/Other.strings", "\"Other\" = \"Other table\";\n");
    ScopedEnv language("LANGUAGE", nullptr), all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    NSBundle *bundle = Bundle();
    ASSERT_NE(bundle, nullptr);
    // This single lookup must bring in the tables of all languages: German alone answers it, yet
    // "Only" has to be found in English after the removal below.
    EXPECT_EQ(AppKitQt::ToUTF8(bundle->localizedStringForKey(CFSTR("Hello"), nullptr, nullptr)), "Hallo");
    fs::remove_all(fBundlePath / "Contents/Resources");
    // A null table means Localizable, so the second and third cases ask the same question with and
    // without its name.
    const struct {
        CFStringRef key, table;
        const char *expected;
    } cases[] = {
        {CFSTR("Hello"), nullptr, "Hallo"},
        {CFSTR("Only"), nullptr, "English only"},  // English behind, though it was not needed before
        {CFSTR("Only"), CFSTR("Localizable"), "English only"},
        {CFSTR("Missing"), nullptr, "Missing"},
        {CFSTR("Other"), CFSTR("Other"), "Other"},  // never read: nothing left to read it from
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppKitQt::ToUTF8(bundle->localizedStringForKey(c.key, nullptr, c.table)), c.expected) << AppKitQt::ToUTF8(c.key);
}

TEST_F(BundleTest, AResourceMayBeAFolderButNotAnythingElse) {
    Write(fBundlePath / "Contents/Resources/readme.rtfd/TXT.rtf", "{\\rtf1 Read me.}");
    Write(fBundlePath / "Contents/Resources/en.lproj/help.rtfd/TXT.rtf", "{\\rtf1 Help.}");
    // A pipe passes a plain existence check, but it is neither a file nor a folder, and opening it
    // for reading would block until a writer came.
    ASSERT_EQ(mkfifo((fBundlePath / "Contents/Resources/pipe.rtf").c_str(), 0600), 0);
    ScopedEnv lang("LANG", "en_US.UTF-8");
    ScopedEnv languages("LANGUAGE", nullptr);
    EXPECT_EQ(AppKitQt::ToUTF8(Bundle()->pathForResource(CFSTR("readme"), CFSTR("rtfd"))),
              (fBundlePath / "Contents/Resources/readme.rtfd").string());
    // Only en.lproj holds this one, so folders go through the language search just as files do.
    EXPECT_EQ(AppKitQt::ToUTF8(Bundle()->pathForResource(CFSTR("help"), CFSTR("rtfd"))),
              (fBundlePath / "Contents/Resources/en.lproj/help.rtfd").string());
    EXPECT_EQ(Bundle()->pathForResource(CFSTR("pipe"), CFSTR("rtf")), nullptr);
}

// Info.plist names the executable Sample, but SetUp writes no Contents/MacOS. The message gives
// the path relative to the bundle, so it is the same for every temporary folder.
TEST_F(BundleTest, LoadingReportsAMissingExecutableInOneLine) {
    NSBundle *bundle = Bundle();
    EXPECT_FALSE(bundle->load());
    EXPECT_EQ(bundle->loadError(), "the executable Contents/MacOS/Sample is missing");
    EXPECT_EQ(bundle->principalClass(), nullptr);
    EXPECT_EQ(NSBundle::bundleWithPath(CFSTR("/nonexistent/None.bundle")), nullptr);
}

// Accepted forms include bare words as keys and values, a lone string that stands for itself, and
// UTF-16 text marked by FF FE. Texts with zero bytes carry an explicit length, since a C string
// would end at the first zero: the UTF-16 case is a 2-byte mark and 8 characters of 2 bytes, 18 in
// all.
TEST(AppKitStringsTable, ParsesTheFormatAndRefusesBrokenText) {
    struct Case {
        std::string text;
        bool ok;
        std::map<std::string, std::string> entries;
    } cases[] = {
        {"\"a\" = \"b\";", true, {{"a", "b"}}},
        {"/* c */ // line\n a.b = c-d ;\n\"x\";", true, {{"a.b", "c-d"}, {"x", "x"}}},
        {"\"k\" = \"tab\\there \\\"q\\\" \\\\ \\n\";", true, {{"k", "tab\there \"q\" \\ \n"}}},
        {"\"k\" = \"\\U00e9\\u20AC\\101\";", true, {{"k", "\xC3\xA9\xE2\x82\xAC" "A"}}},
        {"\"k\" = \"\\uD83D\\uDE00\";", true, {{"k", "\xF0\x9F\x98\x80"}}},
        {"\xEF\xBB\xBF\"k\"=\"v\";", true, {{"k", "v"}}},
        {std::string("\xFF\xFE\"\0k\0\"\0=\0\"\0v\0\"\0;\0", 18), true, {{"k", "v"}}},
        {"\"k\" = \"v\"", false, {}},          // no semicolon
        {"\"k\" = \"v;", false, {}},           // no closing quote
        {"\"k\" \"v\";", false, {}},           // no equals sign
        {"/* open", false, {}},
        {"\"k\" = \"\\uD83D\";", false, {}},   // half a surrogate pair
        {"\"k\" = \"\\0\";", false, {}},       // a zero would cut the text
        {std::string("\"k\" = \"a\0b\";", 12), false, {}},
    };
    for (const auto &c : cases) {
        // The old entry must be gone afterwards in each case: a good parse replaces the map
        // instead of adding to it, and a refused text leaves it empty, with no entries from before
        // the error.
        std::map<std::string, std::string> entries{{"stale", "entry"}};
        EXPECT_EQ(NSParseStringsTable(c.text, &entries), c.ok) << c.text;
        EXPECT_EQ(entries, c.entries) << c.text;
    }
}
