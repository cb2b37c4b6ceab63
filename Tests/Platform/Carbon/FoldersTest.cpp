/*
 * Asks the Folder Manager for folders beneath a temporary root and compares paths, modes and
 * errors. ReRooted sets the root through the environment and must live as long as the lookups,
 * which Find makes and turns back into paths. The buffer test works on plain paths and needs no
 * such root.
 */
#include <Carbon/Carbon.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
// The variable belongs to the whole process, so only one of these can be in force at a time.
struct ReRooted {
    std::string root;
    ReRooted() {
        char tmpl[] = "/tmp/cantor-folders-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("CANTOR_FOLDER_ROOT", root.c_str(), 1);
    }
    ~ReRooted() {
        unsetenv("CANTOR_FOLDER_ROOT");
        std::filesystem::remove_all(root);
    }
};
// Returns an empty string on an error; errOut, if given, is set on success too.
std::string Find(FSVolumeRefNum vol, OSType type, Boolean create, OSErr *errOut = nullptr) {
    FSRef ref;
    OSErr err = FSFindFolder(vol, type, create, &ref);
    if (errOut) *errOut = err;
    if (err != noErr) return "";
    UInt8 path[1024];
    EXPECT_EQ(FSRefMakePath(&ref, path, sizeof path), noErr);
    return reinterpret_cast<char *>(path);
}
// The mask keeps the sticky bit, as in 01777; a path that cannot be examined gives 0.
mode_t ModeOf(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
}  // namespace

TEST(FSFindFolder, MapsTheFoldersTheSettingsUse) {
    ReRooted r;
    // The home path starts with a slash, so it can be appended to the root as it is.
    std::string home = r.root + getpwuid(getuid())->pw_dir;
    OSErr err;
    // Has to run before the creating call below, after which the folder exists.
    EXPECT_EQ(Find(kOnAppropriateDisk, kSharedUserDataFolderType, kDontCreateFolder, &err), "");
    EXPECT_EQ(err, fnfErr);
    EXPECT_EQ(Find(kOnAppropriateDisk, kSharedUserDataFolderType, kCreateFolder), r.root + "/var/lib/cantor/Shared");
    EXPECT_EQ(ModeOf(r.root + "/var/lib/cantor/Shared"), 01777u);
    EXPECT_EQ(Find(kUserDomain, kDomainTopLevelFolderType, kCreateFolder), home);
    EXPECT_EQ(Find(kUserDomain, kPreferencesFolderType, kCreateFolder), home + "/.config");
    EXPECT_EQ(Find(kUserDomain, kTemporaryFolderType, kCreateFolder), home + "/.cache/TemporaryItems");
    EXPECT_EQ(ModeOf(home + "/.cache/TemporaryItems"), 0700u);
    EXPECT_EQ(Find(kSystemDomain, kPreferencesFolderType, kCreateFolder, &err), "");
    EXPECT_EQ(err, fnfErr);
}

TEST(FSFindFolder, HomeComesFromThePasswordDatabaseNotTheEnvironment) {
    ReRooted r;
    const char *old = getenv("HOME");
    // Copied because setenv may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    setenv("HOME", "/somewhere/else", 1);
    std::string home = Find(kUserDomain, kDomainTopLevelFolderType, kCreateFolder);
    if (old) setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(home, r.root + getpwuid(getuid())->pw_dir);
}

TEST(FSRefMakePath, RefusesAShortBuffer) {
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>("/tmp"), &ref, nullptr), noErr);
    // "/tmp" takes five bytes with its terminator, one more than fits.
    UInt8 small[4];
    EXPECT_EQ(FSRefMakePath(&ref, small, sizeof small), paramErr);
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>("/no/such/thing"), &ref, nullptr), fnfErr);
}
