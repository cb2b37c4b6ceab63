// The folder-layout invariants of the location are fatal assertions. This file
// is built twice, against the service's and the pane's build of the unit,
// with the Folder Manager lookup replaced by the table below.
#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedFileAccess.h"

#include <Carbon/Carbon.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <string>

namespace {

struct FolderLayout {
    const char *shared;
    const char *prefs;
    const char *home;
};
// Set this before each call into the unit; the lookups read it at that moment.
FolderLayout gLayout;

}  // namespace

// Stand in for FSFindFolder and FSGetFolderPath in this build of the unit (see CMakeLists).
extern "C" OSErr CantorTestGetFolderPath(FSVolumeRefNum, OSType folderType, FSRef *foundRef) {
    // Every folder type other than the shared and preferences ones gets the home path.
    const char *path = folderType == kSharedUserDataFolderType ? gLayout.shared
                       : folderType == kPreferencesFolderType  ? gLayout.prefs
                                                               : gLayout.home;
    strncpy(foundRef->path, path, sizeof(foundRef->path) - 1);
    // strncpy adds no terminator when the path fills the buffer, so the last byte is set by hand.
    foundRef->path[sizeof(foundRef->path) - 1] = '\0';
    return noErr;
}
extern "C" OSErr CantorTestFindFolder(FSVolumeRefNum volume, OSType folderType, Boolean, FSRef *foundRef) {
    return CantorTestGetFolderPath(volume, folderType, foundRef);
}

namespace {

#if defined(EXPECT_SERVICE_MESSAGE)
// The two builds word a failed assertion differently, so each has its own pattern. The line number
// is matched as any digits, so edits to the unit do not break the test.
std::string Message(const char *condition) {
    return std::string("Shared/CFPreferencesShared/CFPreferences_SharedAppValue\\.cpp:[0-9]+: failed assertion `") +
           condition + "'";
}
#else
std::string Message(const char *condition) {
    return std::string("Shared/CFPreferencesShared/CFPreferences_SharedAppValue\\.cpp:[0-9]+: "
                       "CFPreferences_CopySharedCFURLRef: Assertion `") +
           condition + "' failed\\.";
}
#endif

// Regular expressions, hence the escaped parentheses. They match the text of the asserted
// condition, so its spelling and spacing there must stay the same as here.
const char *const kShorter = "strlen\\( prefsPath \\) > strlen\\( homePath \\)";
const char *const kOutside = "strncmp\\( prefsPath, homePath, strlen\\( homePath \\) \\) == 0";

struct AssertCase {
    const char *name;
    FolderLayout layout;
    const char *condition;
};

class SharedAppValueAssertTest : public ::testing::TestWithParam<AssertCase> {};

TEST_P(SharedAppValueAssertTest, BrokenFolderLayoutAbortsWithTheAssertionLine) {
    // In this style the child runs the test binary again and repeats the test up to the
    // EXPECT_EXIT, so the layout has to be set before it in the test body.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gLayout = GetParam().layout;
    EXPECT_EXIT(CFPreferences_CopySharedAppValue(CFSTR("Input Gain"), CFSTR("com.velto.AssertDomain")),
                ::testing::KilledBySignal(SIGABRT), Message(GetParam().condition));
    // Writing must abort in the same way as reading.
    EXPECT_EXIT(CFPreferences_SetSharedAppValue(CFSTR("Input Gain"), kCFBooleanTrue, CFSTR("com.velto.AssertDomain")),
                ::testing::KilledBySignal(SIGABRT), Message(GetParam().condition));
}

// "/home/a" has 7 characters and "/home/account" 13, so the length check fails; with equal paths
// 13 > 13 fails as well. "/var/account/Preferences" has 24 and passes it, but its first 13
// characters are not the home path, so the second check fails.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SharedAppValueAssertTest,
    ::testing::Values(AssertCase{"PreferencesFolderShorterThanHome", {"/shared", "/home/a", "/home/account"}, kShorter},
                      AssertCase{"PreferencesFolderSameAsHome", {"/shared", "/home/account", "/home/account"}, kShorter},
                      AssertCase{"PreferencesFolderOutsideHome", {"/shared", "/var/account/Preferences", "/home/account"},
                                 kOutside}),
    [](const ::testing::TestParamInfo<AssertCase> &info) { return std::string(info.param.name); });

// Taking the home path "/Users/account" off the preferences path leaves "/Library/Preferences",
// which is expected below the shared folder, followed by the domain and ".plist".
TEST(SharedAppValueLayoutTest, StandardLayoutPutsTheFileUnderLibraryPreferences) {
    gLayout = {"/Users/Shared", "/Users/account/Library/Preferences", "/Users/account"};
    CFURLRef url = CFPreferences_CopySharedCFURLRef(CFSTR("com.velto.AssertDomain"));
    ASSERT_NE(url, nullptr);
    char path[1024];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, (UInt8 *)path, sizeof(path)));
    EXPECT_STREQ(path, "/Users/Shared/Library/Preferences/com.velto.AssertDomain.plist");
    CFRelease(url);
}

}  // namespace
