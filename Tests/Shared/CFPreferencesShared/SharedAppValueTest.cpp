// Where the shared settings file is, and what reads and writes do with it.
#include "SharedIntegerTest.h"

#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedAppValuePrivate.h"
#include "CFPreferences_SharedFileAccess.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace {

const char *const kDomain = "com.velto.TestDomain";

// The tests act through the base class's SetInteger and GetInteger or through the CFPreferences
// calls themselves, then look at the file with ReadFile, Exists and ModeOf, so that a value's way
// to the disk is checked as well as its return. GetInteger is expected to give -999999999 for a
// key the file does not hold.
class SharedAppValueTest : public SharedIntegerTest {
protected:
    SharedAppValueTest() : SharedIntegerTest(kDomain) {}
    // Counts top-level keys in a dictionary copied anew for the call. A missing or damaged file
    // gives an empty dictionary and so 0; -1 is left for a copy that returned no dictionary, so an
    // expectation of 0 cannot pass by a failed copy.
    CFIndex FileKeyCount() {
        CFHolder<CFMutableDictionaryRef> all(CFPreferences_CopySharedPrefsDictionary(fDomain));
        return all ? CFDictionaryGetCount(all.get()) : -1;
    }

};

const char *const kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The body goes in unescaped and unchecked, which lets callers pass any root element, or cut the
// result short to get damaged content.
std::string Plist(const std::string &body) {
    return std::string(kPlistHead) + body + "\n</plist>\n";
}

// ---- Location

TEST_F(SharedAppValueTest, FileLiesInThePreferencesSubfolderOfTheSharedFolder) {
    CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(fDomain));
    ASSERT_TRUE(url);
    char path[1024];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, (UInt8 *)path, sizeof(path)));
    EXPECT_EQ(std::string(path), Path());
    EXPECT_FALSE(CFURLHasDirectoryPath(url.get()));
}

TEST_F(SharedAppValueTest, EveryAccountComputesTheSamePath) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a step as another account";
    CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(fDomain));
    ASSERT_TRUE(url);
    // The other account's home lies below the root too; let it be made there.
    chmod(Root().c_str(), 0777);
    const std::string expected = Path();
    // The change of account stays within a child process, because a process that has given up root
    // this way cannot take it back for the tests that follow.
    int status = RunInChild([&] {
        // The group goes first: once setuid has dropped root, setgid to another group would be
        // refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) return false;
        CFURLRef other = CFPreferences_CopySharedCFURLRef(fDomain);
        if (other == nullptr) return false;
        char path[1024];
        bool same = CFURLGetFileSystemRepresentation(other, true, (UInt8 *)path, sizeof(path)) && expected == path;
        CFRelease(other);
        return same;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(SharedAppValueTest, CurrentApplicationMarkerNeedsABundleIdentifier) {
    CFStringRef identifier = CFBundleGetIdentifier(CFBundleGetMainBundle());
    CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(kCFPreferencesCurrentApplication));
    // Both branches are valid outcomes. Without a bundle identifier the marker has nothing to
    // stand for, so there is no location and the write fails; with one, it has to lead to the same
    // path as naming the identifier outright.
    if (identifier == nullptr) {
        EXPECT_FALSE(url);
        EXPECT_FALSE(CFPreferences_SetSharedAppValue(CFSTR("Key"), kCFBooleanTrue, kCFPreferencesCurrentApplication));
    } else {
        ASSERT_TRUE(url);
        char path[1024];
        ASSERT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, (UInt8 *)path, sizeof(path)));
        EXPECT_EQ(std::string(path), SettingsPath(ToString(identifier).c_str()));
    }
}

TEST_F(SharedAppValueTest, DomainThatDoesNotFitHasNoLocation) {
    // Each of the four calls has to report the missing location: no URL, a failed write, and
    // nullptr from both copies. A missing file is different, as its dictionary copy is empty
    // rather than null.
    CFHolder<CFStringRef> longDomain(MakeCFString(std::string(1100, 'd')));
    EXPECT_FALSE(CFPreferences_CopySharedCFURLRef(longDomain.get()));
    EXPECT_FALSE(CFPreferences_SetSharedAppValue(CFSTR("Key"), kCFBooleanTrue, longDomain.get()));
    EXPECT_EQ(CFPreferences_CopySharedPrefsDictionary(longDomain.get()), nullptr);
    EXPECT_EQ(CFPreferences_CopySharedAppValue(CFSTR("Key"), longDomain.get()), nullptr);
}

TEST_F(SharedAppValueTest, NoneDomainHasNoLocation) {
    EXPECT_FALSE(CFPreferences_SetSharedAppValue(CFSTR("Key"), kCFBooleanTrue, nullptr));
    EXPECT_EQ(CFPreferences_CopySharedPrefsDictionary(nullptr), nullptr);
}

// ---- Writing: folders, permissions, creation mask

TEST_F(SharedAppValueTest, FirstWriteCreatesFoldersAndAFileEveryAccountCanWrite) {
    // A mask of 022 would turn a requested 0666 into 0644 and 01777 into 01755, so the modes
    // expected below also show that the caller's mask did not shape them.
    mode_t previous = umask(022);
    ASSERT_FALSE(Exists(SharedFolder() + "/.config"));
    EXPECT_TRUE(SetInteger("Input Gain", 16));
    // umask can be read only by setting it: this call puts back the test's own mask and returns
    // the one the write left behind.
    EXPECT_EQ(umask(previous), (mode_t)022) << "the creation mask is restored";

    // mkdir with 07777 under a cleared mask; Linux keeps the sticky bit of
    // that request and leaves set-user-ID and set-group-ID to inheritance.
    EXPECT_EQ(ModeOf(SharedFolder() + "/.config") & 01777, (mode_t)01777);
    EXPECT_EQ(ModeOf(Path()), (mode_t)0666);
    EXPECT_EQ(GetInteger("Input Gain"), 16);
    EXPECT_EQ(FileKeyCount(), 1);
    EXPECT_NE(ReadFile(Path()).find("<?xml"), std::string::npos) << "writers produce the XML form";
}

TEST_F(SharedAppValueTest, FailedFolderCreationReportsErrnoAndRestoresTheMask) {
    // A plain file where the preferences folder should be.
    WriteFile(SharedFolder() + "/.config", "not a folder");
    mode_t previous = umask(027);
    CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(fDomain));
    ASSERT_TRUE(url);
    CFHolder<CFMutableDictionaryRef> dictionary(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    // The save returns the errno itself, where the setter below can only say that it failed. Both
    // ways are tried, since each has to put the mask back on its error path.
    EXPECT_EQ(CFProperty_SaveToXMLFile(dictionary.get(), url.get()), ENOTDIR);
    EXPECT_EQ(umask(027), (mode_t)027);
    EXPECT_FALSE(SetInteger("Input Gain", 16));
    EXPECT_EQ(umask(previous), (mode_t)027);
    EXPECT_EQ(ReadFile(SharedFolder() + "/.config"), "not a folder");
}

TEST_F(SharedAppValueTest, ValueOutsideThePropertyListTypesIsNotWritten) {
    // A CFURL is a Core Foundation object but not one of the property list types, so it can sit in
    // a dictionary and still cannot be serialized.
    CFHolder<CFURLRef> notAPlistValue(CFPreferences_CopySharedCFURLRef(fDomain));
    // No file yet: a failed first write leaves none behind.
    EXPECT_FALSE(CFPreferences_SetSharedAppValue(CFSTR("Bad"), notAPlistValue.get(), fDomain));
    EXPECT_FALSE(Exists(Path()));
    // With a file: its content stays as it was.
    ASSERT_TRUE(SetInteger("Input Gain", 16));
    const std::string before = ReadFile(Path());
    EXPECT_FALSE(CFPreferences_SetSharedAppValue(CFSTR("Bad"), notAPlistValue.get(), fDomain));
    EXPECT_EQ(ReadFile(Path()), before);
    // The URL is both the content and the destination here. The failure lies in making the XML,
    // not in the file, and so comes back as a Core Foundation error code rather than an errno.
    EXPECT_EQ(CFProperty_SaveToXMLFile(notAPlistValue.get(), notAPlistValue.get()), coreFoundationUnknownErr);
}

TEST_F(SharedAppValueTest, WriteWithoutPermissionFails) {
    ASSERT_TRUE(SetInteger("Input Gain", 16));
    chmod(Path().c_str(), 0444);
    const std::string before = ReadFile(Path());
    if (geteuid() != 0) {
        EXPECT_FALSE(SetInteger("Input Gain", 17));
    } else {
        // Root writes regardless of permissions: try it as another account.
        chmod(Root().c_str(), 0777);
        EXPECT_EQ(RunInChild([&] {
                      if (setgid(65534) != 0 || setuid(65534) != 0) return false;
                      mode_t previous = umask(022);
                      bool refused = !SetInteger("Input Gain", 17);
                      return refused && umask(previous) == 022;
                  }),
                  0);
    }
    EXPECT_EQ(ReadFile(Path()), before);
}

// ---- Read-modify-write

TEST_F(SharedAppValueTest, SuccessiveWritesOfDifferentKeysKeepBoth) {
    // A writer that saved just its own key, without loading the others first, would leave one key
    // after the second write. The third write replaces a value, so three writes end in two keys.
    EXPECT_TRUE(SetInteger("Input Gain", 16));
    EXPECT_TRUE(SetInteger("Monitor Mix", -656));
    EXPECT_EQ(GetInteger("Input Gain"), 16);
    EXPECT_EQ(GetInteger("Monitor Mix"), -656);
    EXPECT_TRUE(SetInteger("Input Gain", 20));
    EXPECT_EQ(GetInteger("Input Gain"), 20);
    EXPECT_EQ(FileKeyCount(), 2);
}

TEST_F(SharedAppValueTest, RemovingAKeyWithoutAFileCreatesAnEmptyDictionary) {
    EXPECT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("Input Gain"), nullptr, fDomain));
    ASSERT_TRUE(Exists(Path()));
    EXPECT_EQ(FileKeyCount(), 0);
    EXPECT_EQ(ModeOf(Path()), (mode_t)0666);
}

TEST_F(SharedAppValueTest, RemovingAKeyKeepsTheOthers) {
    ASSERT_TRUE(SetInteger("Input Gain", 16));
    ASSERT_TRUE(SetInteger("Output Volume", 0));
    EXPECT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("Input Gain"), nullptr, fDomain));
    EXPECT_EQ(GetInteger("Input Gain"), -999999999);
    EXPECT_EQ(GetInteger("Output Volume"), 0);
}

TEST_F(SharedAppValueTest, NoneKeyReturnsNoneWithoutTouchingAnything) {
    // Both calls have to turn down the null key before they work out a path; the last check
    // depends on that order.
    EXPECT_EQ(CFPreferences_CopySharedAppValue(nullptr, fDomain), nullptr);
    EXPECT_FALSE(CFPreferences_SetSharedAppValue(nullptr, kCFBooleanTrue, fDomain));
    // Deriving the location would have created the shared folder.
    EXPECT_FALSE(Exists(SharedFolder()));
}

TEST_F(SharedAppValueTest, MissingFileReadsAsNothing) {
    EXPECT_EQ(CFPreferences_CopySharedAppValue(CFSTR("Input Gain"), fDomain), nullptr);
    CFHolder<CFMutableDictionaryRef> all(CFPreferences_CopySharedPrefsDictionary(fDomain));
    ASSERT_TRUE(all);
    EXPECT_EQ(CFDictionaryGetCount(all.get()), 0);
    EXPECT_FALSE(Exists(Path())) << "reading creates no file";
}

// Content that is not a dictionary is treated as a missing file, and the next
// single-value write replaces it with a one-key dictionary.
struct DamagedCase {
    const char *name;
    std::string content;
};

class DamagedFileTest : public SharedAppValueTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFileTest, ReadsAsMissingAndIsReplacedByTheNextWrite) {
    WriteFile(Path(), GetParam().content);
    EXPECT_EQ(CFPreferences_CopySharedAppValue(CFSTR("Input Gain"), fDomain), nullptr);
    EXPECT_EQ(FileKeyCount(), 0);
    EXPECT_TRUE(SetInteger("Monitor Mix", -656));
    EXPECT_EQ(FileKeyCount(), 1);
    EXPECT_EQ(GetInteger("Monitor Mix"), -656);
}

// Two cases parse but have a root that is no dictionary; the others hold no complete property
// list. For TruncatedXml the head takes 164 characters, so 180 keeps 16 of the body and the cut
// falls inside the key's name, right after Input.
INSTANTIATE_TEST_SUITE_P(Contents, DamagedFileTest,
                         ::testing::Values(DamagedCase{"ArrayRoot", Plist("<array><integer>1</integer></array>")},
                                           DamagedCase{"StringRoot", Plist("<string>Input Gain</string>")},
                                           DamagedCase{"NotAPropertyList", "Input Gain = 16\n"},
                                           DamagedCase{"TruncatedXml", Plist("<dict><key>Input Gain</key><integer>1").substr(0, 180)},
                                           DamagedCase{"Empty", ""}),
                         [](const ::testing::TestParamInfo<DamagedCase> &info) { return std::string(info.param.name); });

TEST_F(SharedAppValueTest, CopiedDictionaryIsMutableThroughout) {
    WriteFile(Path(), Plist("<dict><key>Channels</key><dict><key>Name</key><string>In</string></dict>"
                            "<key>List</key><array><integer>1</integer></array></dict>"));
    CFHolder<CFMutableDictionaryRef> all(CFPreferences_CopySharedPrefsDictionary(fDomain));
    ASSERT_TRUE(all);
    CFDictionarySetValue(all.get(), CFSTR("Added"), kCFBooleanTrue);
    // The casts convert nothing: they hold only if the parse made containers and strings mutable
    // at each level, not just at the root. The Get calls lend their objects, which stay valid as
    // long as the dictionary does and are not released here.
    auto channels = (CFMutableDictionaryRef)CFDictionaryGetValue(all.get(), CFSTR("Channels"));
    ASSERT_NE(channels, nullptr);
    CFDictionarySetValue(channels, CFSTR("Added"), kCFBooleanTrue);
    auto name = (CFMutableStringRef)CFDictionaryGetValue(channels, CFSTR("Name"));
    CFStringAppendCString(name, "put", kCFStringEncodingUTF8);
    EXPECT_EQ(ToString(name), "Input");
    auto list = (CFMutableArrayRef)CFDictionaryGetValue(all.get(), CFSTR("List"));
    CFArrayAppendValue(list, kCFBooleanFalse);
    EXPECT_EQ(CFArrayGetCount(list), 2);
}

TEST_F(SharedAppValueTest, CopiedValueIsTheCallersAndTheFileStaysUnchanged) {
    ASSERT_TRUE(SetInteger("Input Gain", 16));
    const std::string before = ReadFile(Path());
    CFPropertyListRef value = CFPreferences_CopySharedAppValue(CFSTR("Input Gain"), fDomain);
    ASSERT_NE(value, nullptr);
    // A count of 1 means that the caller holds the only reference: the dictionary the value came
    // from has let go of it.
    EXPECT_EQ(CFGetRetainCount(value), 1);
    CFRelease(value);
    EXPECT_EQ(ReadFile(Path()), before);
}

// ---- Whole-dictionary writes

TEST_F(SharedAppValueTest, DictionaryWriteReplacesTheWholeFile) {
    ASSERT_TRUE(SetInteger("Old Key", 1));
    CFHolder<CFMutableDictionaryRef> dictionary(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(dictionary.get(), CFSTR("New Key"), CFSTR("value"));
    EXPECT_TRUE(CFPreferences_SetSharedPrefsDictionary(dictionary.get(), fDomain));
    EXPECT_EQ(GetInteger("Old Key"), -999999999);
    CFHolder<CFPropertyListRef> value(CFPreferences_CopySharedAppValue(CFSTR("New Key"), fDomain));
    EXPECT_EQ(ToString(value.get()), "value");
    EXPECT_EQ(ModeOf(Path()), (mode_t)0666);
}

TEST_F(SharedAppValueTest, NoneDictionaryLeavesTheFileUntouched) {
    ASSERT_TRUE(SetInteger("Input Gain", 16));
    const std::string before = ReadFile(Path());
    // Null is refused here, whereas a null value in the single-key setter means removal. Taking it
    // for an empty dictionary would wipe all settings.
    EXPECT_FALSE(CFPreferences_SetSharedPrefsDictionary(nullptr, fDomain));
    EXPECT_EQ(ReadFile(Path()), before);
}

TEST_F(SharedAppValueTest, ShrinkingRewriteLeavesNoOldBytesBehind) {
    CFHolder<CFStringRef> big(MakeCFString(std::string(5000, 'x')));
    ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("Padding"), big.get(), fDomain));
    // This content is some 5000 bytes shorter than the one before. A rewrite in place that did not
    // cut the file to its new length would leave a tail of x characters for the search below to
    // find.
    ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("Padding"), nullptr, fDomain));
    EXPECT_EQ(ReadFile(Path()).find("xxxx"), std::string::npos);
    EXPECT_EQ(FileKeyCount(), 0);
}



// ---- One call's accesses in a shared scope

class SharedAccessScopeTest : public SharedAppValueTest {
protected:
    // A failed ASSERT leaves a test in the middle of a scope. Scopes belong to the library and not
    // to the test object, so any still open are closed here, before the base class tears down;
    // otherwise a later test could read from an old snapshot.
    void TearDown() override {
        while (fOpen-- > 0) CFPreferences_EndSharedAccessScope();
        SharedAppValueTest::TearDown();
    }
    void Begin() {
        CFPreferences_BeginSharedAccessScope();
        fOpen++;
    }
    void End() {
        CFPreferences_EndSharedAccessScope();
        fOpen--;
    }
    // Begin calls without their End yet; nested scopes count one by one.
    int fOpen = 0;
};

// The reads of one scope take the file as its first read found it, so that
// the values of one load come from one content, however the file changes
// meanwhile; a write in the scope, and the next scope, read it anew.
TEST_F(SharedAccessScopeTest, ReadsOfAScopeShareOneSnapshotUntilAWrite) {
    // The field expected is what the next scope has to find. In the first case 7 replaces 1 at
    // equal length, so the file's size gives no hint of the change.
    const struct {
        const char *name;
        std::function<void()> change;
        long long expected;
    } cases[] = {
        {"rewritten with the same length",
         [this] { WriteFile(Path(), Plist("<dict><key>Input Gain</key><integer>7</integer></dict>")); }, 7},
        {"replaced by another file",
         [this] {
             // Made beside the file and renamed over it, so that the path leads to a different
             // file while the old one keeps its content.
             WriteFile(Path() + ".new", Plist("<dict><key>Input Gain</key><integer>3</integer></dict>"));
             ASSERT_EQ(rename((Path() + ".new").c_str(), Path().c_str()), 0);
         },
         3},
        {"removed", [this] { ASSERT_EQ(unlink(Path().c_str()), 0); }, -999999999},
        {"damaged", [this] { WriteFile(Path(), "<plist><dict><key>Input Gain</key><integer>1"); }, -999999999},
    };
    for (const auto &c : cases) {
        WriteFile(Path(), Plist("<dict><key>Input Gain</key><integer>1</integer></dict>"));
        Begin();
        // This read takes the snapshot. Without it the change would come before the scope's first
        // read and be seen at once.
        EXPECT_EQ(GetInteger("Input Gain"), 1) << c.name;
        c.change();
        EXPECT_EQ(GetInteger("Input Gain"), 1) << c.name << ": the snapshot of the scope";
        End();
        Begin();
        EXPECT_EQ(GetInteger("Input Gain"), c.expected) << c.name << ": the next scope";
        End();
    }
    WriteFile(Path(), Plist("<dict><key>Input Gain</key><integer>1</integer></dict>"));
    Begin();
    EXPECT_EQ(GetInteger("Input Gain"), 1);
    ASSERT_TRUE(SetInteger("Input Gain", 2));
    EXPECT_EQ(GetInteger("Input Gain"), 2) << "a write of the scope";
    End();
}

// Writes of one scope share the parse of bytes they find unchanged, never of
// bytes another writer changed in between; what the file holds beside the
// value, nested containers too, is written back as it was.
TEST_F(SharedAccessScopeTest, WritesInAScopeSeeChangesBetweenThemAndKeepTheRest) {
    const std::string nested = "<key>List</key><array><string>a</string><dict><key>k</key><true/></dict></array>";
    WriteFile(Path(), Plist("<dict>" + nested + "<key>Monitor Mix</key><integer>1</integer></dict>"));
    Begin();
    ASSERT_TRUE(SetInteger("Input Gain", 2));
    ASSERT_TRUE(SetInteger("Input Gain", 2));  // leaves the bytes as they were
    const std::string written = ReadFile(Path());
    const size_t at = written.find("<integer>1</integer>");
    ASSERT_NE(at, std::string::npos);
    std::string changed = written;
    // The 20 characters are the whole element: 9 for the opening tag, 1 digit, 10 for the closing
    // tag.
    changed.replace(at, 20, "<integer>7</integer>");  // same length, another writer
    WriteFile(Path(), changed);
    // If this write reused the dictionary parsed before the outside change, it would put Monitor
    // Mix back to 1.
    ASSERT_TRUE(SetInteger("Output Volume", 3));
    End();
    EXPECT_EQ(GetInteger("Monitor Mix"), 7);
    EXPECT_EQ(GetInteger("Input Gain"), 2);
    EXPECT_EQ(GetInteger("Output Volume"), 3);
    CFHolder<CFMutableDictionaryRef> all(CFPreferences_CopySharedPrefsDictionary(fDomain));
    ASSERT_TRUE(all);
    const std::string expectedText = Plist("<dict>" + nested + "</dict>");
    CFHolder<CFDataRef> expected(CFDataCreate(nullptr, (const UInt8 *)expectedText.data(), (CFIndex)expectedText.size()));
    // The expected list is parsed too and compared as an object, so layout and key order in the
    // written XML do not matter.
    CFHolder<CFPropertyListRef> list(CFPropertyListCreateWithData(nullptr, expected.get(), 0, nullptr, nullptr));
    ASSERT_TRUE(list);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(all.get(), CFSTR("List")), CFDictionaryGetValue((CFDictionaryRef)list.get(), CFSTR("List"))));
}

TEST_F(SharedAccessScopeTest, WriteInAScopeRemakesRemovedFolders) {
    Begin();
    ASSERT_TRUE(SetInteger("Input Gain", 1));
    // Takes away the shared folder itself, not just the file, so whatever the scope remembers
    // about that folder no longer leads anywhere.
    std::filesystem::remove_all(SharedFolder());
    EXPECT_TRUE(SetInteger("Monitor Mix", -656));
    EXPECT_EQ(GetInteger("Monitor Mix"), -656);
    EXPECT_EQ(ModeOf(SharedFolder()) & 01777, (mode_t)01777);
    End();
}

// The location is derived once per scope, and afresh in the next one: a
// changed home folder (here: the folder root) is seen at the next call.
TEST_F(SharedAccessScopeTest, NextScopeDerivesTheLocationAfresh) {
    ASSERT_TRUE(SetInteger("Input Gain", 1));
    const std::string other = Root() + "/other";
    std::filesystem::create_directories(other);
    Begin();
    EXPECT_EQ(GetInteger("Input Gain"), 1);
    // The file stays under the old root and the new one is empty: a read of 1 tells that the old
    // location is in use, -999999999 the new one.
    setenv("CANTOR_FOLDER_ROOT", other.c_str(), 1);
    EXPECT_EQ(GetInteger("Input Gain"), 1) << "one location for the whole scope";
    Begin();  // nested: joins the outer one
    // Were this End to close the outer scope, the next read would follow the new root and find
    // nothing.
    End();
    EXPECT_EQ(GetInteger("Input Gain"), 1);
    End();
    EXPECT_EQ(GetInteger("Input Gain"), -999999999) << "the new root holds no file";
    setenv("CANTOR_FOLDER_ROOT", Root().c_str(), 1);
    // Another domain in the same scope has its own location.
    Begin();
    // This read makes the scope derive the fixture domain's location first, so a scope that kept
    // one location for all domains would give the wrong URL below.
    EXPECT_EQ(GetInteger("Input Gain"), 1);
    CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(CFSTR("com.velto.OtherDomain")));
    char path[1024];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, (UInt8 *)path, sizeof path));
    EXPECT_EQ(std::string(path), SettingsPath("com.velto.OtherDomain"));
    End();
}

}  // namespace
