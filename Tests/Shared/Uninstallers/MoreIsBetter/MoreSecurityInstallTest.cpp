// The tool's working copy against real files and, where the machine allows,
// real mounts in a private mount namespace.
#include <MoreSecurityInternal.h>
#include <MoreUNIX.h>

#include "KitTestSupport.h"

#include <Clock/PlatformClock.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <functional>

using namespace KitTest;

namespace {

// A regular file (0100000) with the set-user-ID bit (04000) and read and execute for everyone
// (0555), but no write permission, not even for the owner.
constexpr mode_t kRepaired = 0104555;

// The caller owns the returned URL and has to release it.
CFURLRef FileURL(const std::string &path, bool directory = false) {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8 *)path.c_str(), (CFIndex)path.size(),
                                                   directory);
}

// Answers an empty string when the path cannot be converted or does not fit the buffer, so a
// comparison with an expected path fails.
std::string PathOf(CFURLRef url) {
    char path[1024];
    if (!CFURLGetFileSystemRepresentation(url, true, (UInt8 *)path, sizeof path)) return std::string();
    return path;
}

// Runs body in a child process; answers its exit status (or -1 if it died).
int InChild(const std::function<int()> &body) {
    pid_t child = fork();
    // Leaves with _exit so that the child does not run the exit handlers or flush the buffered
    // output it inherited from the test program.
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private mount namespace in which `where` is a fresh mount; false when
// this machine does not allow it.
bool PrivateMount(const std::string &where, const char *type, const char *options, unsigned long flags, const char *source = "none") {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Mounts can be shared between namespaces, so everything is made private first. Otherwise the
    // new mount could show up outside this process.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount(source, where.c_str(), type, flags, options) == 0;
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        IgnoreSIGPIPE();  // as the application does first thing
        ASSERT_FALSE(fRoot.path().empty());
        // Set before the folder lookup below and cleared in TearDown, so the value does not
        // outlive this test's directory.
        setenv("CANTOR_FOLDER_ROOT", fRoot.path().c_str(), 1);
        fTemplatePath = fBundle / "Test.app/Contents/MacOS/UninstallerHelper";
        std::filesystem::create_directories(fBundle / "Test.app/Contents/MacOS");
        WriteFile(fTemplatePath, "#!/bin/sh\n# helper template\n", 0755);
        // The access time comes first and the modification time second. They differ in both
        // seconds and microseconds, so a copy that swaps them or drops the fraction is noticed.
        struct timeval times[2] = {{1500000000, 123456}, {1600000000, 654321}};
        ASSERT_EQ(utimes(fTemplatePath.c_str(), times), 0);
        fTemplate.reset(FileURL(fTemplatePath));
        FSRef folder;
        ASSERT_EQ(FSFindFolder(kUserDomain, kApplicationSupportFolderType, kCreateFolder, &folder), 0);
        fFolder = folder.path;
        fDestination = fFolder + "/Velto/UninstallerHelper";
    }
    void TearDown() override { unsetenv("CANTOR_FOLDER_ROOT"); }

    OSStatus Place(CFURLRef *tool, OSType folder = kApplicationSupportFolderType) {
        return CreateURLToNewHelperToolInFolder(folder, CFSTR("Velto"), CFSTR("UninstallerHelper"), fTemplate.get(), tool);
    }
    // A copy as self-repair leaves it: root's, 04555, template's size and times.
    void MakeRepairedCopy() {
        std::filesystem::create_directories(fFolder + "/Velto");
        ASSERT_EQ(MoreUNIXCopyFile(fTemplatePath.c_str(), fDestination.c_str()), 0);
        // The owner has to change before the mode, because Linux clears the set-user-ID bit of an
        // executable when its owner changes. A group of -1 leaves the group as it is.
        ASSERT_EQ(chown(fDestination.c_str(), 0, (gid_t)-1), 0);
        ASSERT_EQ(chmod(fDestination.c_str(), kRepaired), 0);
    }

    TempDir fRoot, fBundle;
    std::string fTemplatePath, fFolder, fDestination;
    CFHolder<CFURLRef> fTemplate;
};

TEST_F(InstallTest, AFreshCopyBelongsToTheUserWithoutSetUIDAndKeepsTheTemplatesTimes) {
    ASSERT_EQ(chmod(fTemplatePath.c_str(), 04755), 0);
    struct timeval times[2] = {{1500000000, 123456}, {1600000000, 654321}};
    ASSERT_EQ(utimes(fTemplatePath.c_str(), times), 0);
    CFURLRef tool = nullptr;
    ASSERT_EQ(Place(&tool), 0);
    CFHolder<CFURLRef> owned(tool);
    EXPECT_EQ(PathOf(tool), fDestination);
    struct stat sb;
    ASSERT_EQ(stat(fDestination.c_str(), &sb), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(sb.st_mode & 07777, 0755u & ~mask);
    EXPECT_EQ(sb.st_uid, getuid());
    EXPECT_EQ(sb.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(sb.st_atim.tv_nsec, 123456000);
    EXPECT_EQ(sb.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(sb.st_mtim.tv_nsec, 654321000);
    EXPECT_EQ(ReadFile(fDestination), ReadFile(fTemplatePath));
}

TEST_F(InstallTest, ARepairedCopyOfTheSameTemplateIsReturnedUntouched) {
    if (geteuid() != 0) GTEST_SKIP() << "making a root-owned set-user-ID copy needs root";
    MakeRepairedCopy();
    struct stat before;
    ASSERT_EQ(stat(fDestination.c_str(), &before), 0);
    CFURLRef tool = nullptr;
    ASSERT_EQ(Place(&tool), 0);
    CFHolder<CFURLRef> owned(tool);
    struct stat after;
    ASSERT_EQ(stat(fDestination.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_mode & 0xFFFF, 0x896Du);
}

TEST_F(InstallTest, LooksRightRuleFieldByField) {
    if (geteuid() != 0) GTEST_SKIP() << "making a root-owned set-user-ID copy needs root";
    struct Case {
        const char *name;
        std::function<void(const std::string &)> spoil;
    };
    const Case cases[] = {
        {"owner is not root", [](const std::string &p) { ASSERT_EQ(lchown(p.c_str(), 65534, (gid_t)-1), 0); chmod(p.c_str(), kRepaired); }},
        {"mode has owner write", [](const std::string &p) { chmod(p.c_str(), 0104755); }},
        {"mode lacks set-user-ID", [](const std::string &p) { chmod(p.c_str(), 0555); }},
        {"mode has set-group-ID", [](const std::string &p) { chmod(p.c_str(), 0106555); }},
        {"size differs", [this](const std::string &p) {
             chmod(p.c_str(), 0755);
             WriteFile(p, ReadFile(fTemplatePath) + "x", 0755);
             struct timeval times[2] = {{1500000000, 123456}, {1600000000, 654321}};
             utimes(p.c_str(), times);
             chmod(p.c_str(), kRepaired);
         }},
        {"modification second differs", [](const std::string &p) {
             struct timeval times[2] = {{1500000000, 123456}, {1600000001, 654321}};
             utimes(p.c_str(), times);
         }},
    };
    // The looks-right copy itself passes.
    MakeRepairedCopy();
    Boolean looksOK = false;
    CFHolder<CFURLRef> destination(FileURL(fDestination));
    ASSERT_EQ(CheckHelperTool(fTemplate.get(), destination.get(), &looksOK), 0);
    EXPECT_TRUE(looksOK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MakeRepairedCopy();
        c.spoil(fDestination);
        looksOK = true;
        ASSERT_EQ(CheckHelperTool(fTemplate.get(), destination.get(), &looksOK), 0);
        EXPECT_FALSE(looksOK);
        CFURLRef tool = nullptr;
        ASSERT_EQ(Place(&tool), 0);
        CFRelease(tool);
        struct stat sb;
        ASSERT_EQ(stat(fDestination.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_uid, getuid());
        EXPECT_EQ(sb.st_mode & (S_ISUID | S_ISGID), 0u);
        EXPECT_EQ(ReadFile(fDestination), ReadFile(fTemplatePath));
    }
}

TEST_F(InstallTest, AMissingCopyDoesNotLookRightAndAMissingTemplateIsItsErrno) {
    Boolean looksOK = true;
    CFHolder<CFURLRef> destination(FileURL(fDestination));
    EXPECT_EQ(CheckHelperTool(fTemplate.get(), destination.get(), &looksOK), 0);
    EXPECT_FALSE(looksOK);
    CFHolder<CFURLRef> missing(FileURL(fBundle / "nothing"));
    EXPECT_EQ(CheckHelperTool(missing.get(), destination.get(), &looksOK), ENOENT);
}

TEST_F(InstallTest, AnEmptyDirectoryInTheWayIsReplacedAndANonEmptyOneEndsTheCall) {
    std::filesystem::create_directories(fDestination);
    CFURLRef tool = nullptr;
    ASSERT_EQ(Place(&tool), 0);
    CFRelease(tool);
    tool = nullptr;
    struct stat sb;
    ASSERT_EQ(stat(fDestination.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));

    // The file placed above has to go before a directory can take its name again.
    ASSERT_EQ(unlink(fDestination.c_str()), 0);
    std::filesystem::create_directories(fDestination + "/inside");
    // The directory is not emptied to make room. The error from removing it is passed on, and no
    // URL is returned.
    EXPECT_EQ(Place(&tool), ENOTEMPTY);
    EXPECT_EQ(tool, nullptr);
}

TEST_F(InstallTest, ASymbolicLinkInTheWayIsReplacedNotWrittenThrough) {
    std::string victim = fBundle / "victim";
    WriteFile(victim, "keep", 0644);
    std::filesystem::create_directories(fFolder + "/Velto");
    ASSERT_EQ(symlink(victim.c_str(), fDestination.c_str()), 0);
    CFURLRef tool = nullptr;
    ASSERT_EQ(Place(&tool), 0);
    CFRelease(tool);
    // Writing through the link would have changed this file.
    EXPECT_EQ(ReadFile(victim), "keep");
    struct stat sb;
    // Uses lstat because stat would follow a link that was still there and report the regular file
    // behind it.
    ASSERT_EQ(lstat(fDestination.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
}

TEST_F(InstallTest, TheSubFolderIsCreatedAndTheProbeLeavesNothingBehind) {
    CFURLRef tool = nullptr;
    ASSERT_EQ(Place(&tool, kTemporaryFolderType), 0);
    CFHolder<CFURLRef> owned(tool);
    FSRef temporary;
    ASSERT_EQ(FSFindFolder(kUserDomain, kTemporaryFolderType, kDontCreateFolder, &temporary), 0);
    EXPECT_EQ(PathOf(tool), std::string(temporary.path) + "/Velto/UninstallerHelper");
    std::vector<std::string> entries;
    for (auto &entry : std::filesystem::directory_iterator(temporary.path)) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"Velto"});
}

TEST_F(InstallTest, AFolderOnANoSetUIDMountIs5370) {
    // The mount is made in a child, so it disappears with that process. The child reports through
    // its exit status, because a failed expectation there would not reach the parent: 0 means the
    // right answer, 1 a wrong one, and 77 that mounting was not possible.
    int result = InChild([&] {
        if (!PrivateMount(fFolder, "tmpfs", "mode=0755", MS_NOSUID)) return 77;
        CFURLRef tool = nullptr;
        OSStatus err = Place(&tool);
        return err == kMoreSecUnsuitableFolderErr && tool == nullptr ? 0 : 1;
    });
    if (result == 77) GTEST_SKIP() << "cannot mount in a private mount namespace here (needs root and unshare -m)";
    EXPECT_EQ(result, 0);
}

TEST_F(InstallTest, AFolderWhoseVolumeIgnoresOwnershipIs5370) {
    // This list holds only what the kernel has registered at the moment, so the test is also
    // skipped when FAT exists as a module that is not loaded.
    if (ReadFile("/proc/filesystems").find("vfat") == std::string::npos) {
        GTEST_SKIP() << "this kernel offers no FAT file system, so no ownership-ignoring volume can be made here";
    }
    if (system("command -v mkfs.vfat >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed";
    std::string image = fBundle / "fat.img";
    std::string make = "truncate -s 4M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null 2>&1";
    ASSERT_EQ(system(make.c_str()), 0);
    int result = InChild([&] {
        // FAT stores no owners, so every file appears to belong to the uid and gid given here.
        // With quiet, attempts to change the owner or mode report no error although they have no
        // effect, so a successful return alone proves nothing.
        std::string options = "loop,quiet,gid=99,uid=" + std::to_string(getuid());
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        // Uses the mount command instead of PrivateMount because the image needs a loop device,
        // which the command sets up itself.
        std::string mountCommand = "mount -o " + options + " '" + image + "' '" + fFolder + "' 2>/dev/null";
        if (system(mountCommand.c_str()) != 0) return 77;
        CFURLRef tool = nullptr;
        OSStatus err = Place(&tool);
        return err == kMoreSecUnsuitableFolderErr && tool == nullptr ? 0 : 1;
    });
    if (result == 77) GTEST_SKIP() << "cannot loop-mount a FAT image in a private mount namespace here";
    EXPECT_EQ(result, 0);
}

TEST_F(InstallTest, AnOrdinaryFolderHonoursOwnershipAndSetUID) {
    FSRef folder;
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)fFolder.c_str(), &folder, nullptr), 0);
    // Starts as true in both checks, so false has to come from the call.
    Boolean ignoring = true;
    EXPECT_EQ(MoreSecIsFolderIgnoringOwnership(&folder, &ignoring), 0);
    EXPECT_FALSE(ignoring);
    ignoring = true;
    EXPECT_EQ(MoreSecIsFolderIgnoringSetUID(&folder, &ignoring), 0);
    EXPECT_FALSE(ignoring);
    // Both probes have to remove the files they created in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(fFolder));
}

TEST_F(InstallTest, TheProbeGivesUpAfter999TakenNames) {
    // A clock that stands still makes every probe name the same.
    Platform::ManualClock clock;
    Platform::ScopedClock installed(clock);
    // This is the name the probe arrives at while the clock reads zero. With the file already
    // there, each attempt meets the same name.
    std::string taken = fFolder + "/MoreSecIsFolderIgnoringOwnership Temp 00";
    WriteFile(taken, "", 0644);
    FSRef folder;
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)fFolder.c_str(), &folder, nullptr), 0);
    Boolean ignoring = false;
    EXPECT_EQ(MoreSecIsFolderIgnoringOwnership(&folder, &ignoring), dupFNErr);
    std::vector<std::string> entries;
    for (auto &entry : std::filesystem::directory_iterator(fFolder)) entries.push_back(entry.path().filename());
    // Giving up must leave the file that was in the way and add nothing beside it.
    EXPECT_EQ(entries, std::vector<std::string>{"MoreSecIsFolderIgnoringOwnership Temp 00"});
}

TEST_F(InstallTest, ABundleWithoutTheTemplateIs4960) {
    CFHolder<CFURLRef> bundleURL(FileURL(fBundle / "Test.app", true));
    CFHolder<CFBundleRef> bundle(CFBundleCreate(kCFAllocatorDefault, bundleURL.get()));
    ASSERT_TRUE(bundle);
    CFURLRef tool = nullptr;
    EXPECT_EQ(MoreSecCopyHelperToolURLFromBundle(bundle.get(), CFSTR("NoSuchTool"), kApplicationSupportFolderType, CFSTR("Velto"),
                                                 CFSTR("UninstallerHelper"), &tool),
              coreFoundationUnknownErr);
    EXPECT_EQ(tool, nullptr);
    EXPECT_EQ(MoreSecCopyHelperToolURLFromBundle(bundle.get(), CFSTR("UninstallerHelper"), kApplicationSupportFolderType,
                                                 CFSTR("Velto"), CFSTR("UninstallerHelper"), &tool),
              0);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(PathOf(tool), fDestination);
    CFRelease(tool);
}

}  // namespace
