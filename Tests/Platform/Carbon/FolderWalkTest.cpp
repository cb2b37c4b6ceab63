// The folder walk follows a symbolic link only where no account other than
// root (and the caller) could have placed it.
#include <Carbon/Carbon.h>
#include <Carbon/FolderWalk.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Stands for any account that is neither root nor the caller; it serves as user and group id
// alike.
const uid_t kNobody = 65534;

class FolderWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cantor-walk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        fBase = pattern;
        // mkdtemp makes the folder 0700. Others must be able to pass through it for the test that
        // runs as another account, but not write to it, or links placed here would be distrusted.
        ASSERT_EQ(chmod(fBase.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((fBase + "/target").c_str(), 0755), 0);
        std::ofstream(fBase + "/target/file") << "reached";
    }
    void TearDown() override { std::filesystem::remove_all(fBase); }

    // A folder `holder` (mode, owner) holding `link` -> target (owner).
    void PlantLink(mode_t holderMode, uid_t holderOwner, uid_t linkOwner, const std::string &target) {
        const std::string holder = fBase + "/holder";
        ASSERT_EQ(mkdir(holder.c_str(), 0700), 0);
        // mkdir's mode is cut by the umask; chmod sets the exact bits, including the sticky one.
        ASSERT_EQ(chmod(holder.c_str(), holderMode), 0);
        ASSERT_EQ(lchown(holder.c_str(), holderOwner, holderOwner), 0);
        ASSERT_EQ(symlink(target.c_str(), (holder + "/link").c_str()), 0);
        // lchown changes the link itself, where chown would give away its target.
        ASSERT_EQ(lchown((holder + "/link").c_str(), linkOwner, linkOwner), 0);
    }
    // Answers 0 or an errno value. The mode of -1 asks for no folders to be made, so a missing one
    // is reported as ENOENT.
    static int WalkTo(const std::string &path) {
        int fd = -1;
        int status = FolderWalkOpenFolder(path.c_str(), -1, &fd);
        if (fd >= 0) close(fd);
        return status;
    }
    // What an open gave: the file's first bytes, or the error.
    static std::string Outcome(int fd, int error) {
        if (fd < 0) return "errno " + std::to_string(error);
        char buffer[64];
        ssize_t length = read(fd, buffer, sizeof buffer);
        close(fd);
        return std::string(buffer, length > 0 ? (size_t)length : 0);
    }
    // On success the errno passed along means nothing, and Outcome looks at it only when the
    // descriptor is negative.
    static std::string ReadThrough(const std::string &path) {
        int fd = FolderWalkOpen(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        return Outcome(fd, errno);
    }
    // The same from a folder held open: `path` relative to it.
    static std::string ReadThroughAt(const std::string &folder, const std::string &path) {
        // O_PATH is enough for a starting point: the folder is never read, only walked from.
        int at = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (at < 0) return "no folder";
        int fd = FolderWalkOpenAt(at, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        // Saved before close, which may overwrite it.
        int error = errno;
        close(at);
        return Outcome(fd, error);
    }

    std::string fBase;
};

struct LinkCase {
    const char *name;
    mode_t holderMode;
    uid_t holderOwner;
    uid_t linkOwner;
    bool followed;
};

class FolderWalkLinkTest : public FolderWalkTest, public ::testing::WithParamInterface<LinkCase> {};

// Each layout is tried by opening the folder, by reading a file behind the link, and by walking
// from a held folder; all must agree. A refused link shows as ELOOP.
TEST_P(FolderWalkLinkTest, FollowsOnlyLinksNoOtherAccountCouldHavePlaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    const LinkCase &c = GetParam();
    PlantLink(c.holderMode, c.holderOwner, c.linkOwner, fBase + "/target");
    EXPECT_EQ(WalkTo(fBase + "/holder/link"), c.followed ? 0 : ELOOP);
    const std::string expected = c.followed ? "reached" : "errno " + std::to_string(ELOOP);
    EXPECT_EQ(ReadThrough(fBase + "/holder/link/file"), expected);
    // Below a folder held open, the link is judged by the same folder.
    EXPECT_EQ(ReadThroughAt(fBase, "holder/link/file"), expected);
    // Now the link is the first component, so the walk has to judge the held folder itself, which
    // no part of the path names.
    EXPECT_EQ(ReadThroughAt(fBase + "/holder", "link/file"), expected);
}

// Owner and mode count together. A link of root's passes in a root folder with mode 0755, and also
// with 01775, where the sticky bit keeps group members from replacing entries that are not theirs.
// Without that bit, 0775 fails, and a folder writable for everyone fails with or without it. A
// foreign owner of either the link or the folder is enough to refuse.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FolderWalkLinkTest,
    ::testing::Values(LinkCase{"RootsLinkInRootsFolder", 0755, 0, 0, true},
                      LinkCase{"RootsLinkInRootsStickyFolderForAll", 01777, 0, 0, false},
                      LinkCase{"RootsLinkInRootsStickyFolderForItsGroup", 01775, 0, 0, true},
                      LinkCase{"LinkPlantedByAnotherAccountInTheStickyFolder", 01777, 0, kNobody, false},
                      LinkCase{"LinkOfAnotherAccountInRootsFolder", 0755, 0, kNobody, false},
                      LinkCase{"RootsLinkInAnotherAccountsFolder", 0755, kNobody, 0, false},
                      LinkCase{"RootsLinkInAFolderEveryoneMayChange", 0777, 0, 0, false},
                      LinkCase{"RootsLinkInAFolderItsGroupMayChange", 0775, 0, 0, false}),
    [](const ::testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

TEST_F(FolderWalkTest, RelativeAndChainedLinksResolveFromTheLinksFolder) {
    ASSERT_EQ(symlink("target", (fBase + "/relative").c_str()), 0);
    // Shows that `..` applies to where a link led: `relative` leads to target, `..` goes back to
    // the base folder, and target is entered again. The inner link is followed while the outer one
    // is being resolved.
    ASSERT_EQ(symlink("relative/../target", (fBase + "/chained").c_str()), 0);
    EXPECT_EQ(ReadThrough(fBase + "/relative/file"), "reached");
    EXPECT_EQ(ReadThrough(fBase + "/chained/file"), "reached");
    EXPECT_EQ(ReadThrough(fBase + "//./target/file"), "reached");
    EXPECT_EQ(ReadThroughAt(fBase, "chained/file"), "reached");
    EXPECT_EQ(ReadThroughAt(fBase + "/target", "file"), "reached");
    // Without its leading slash the absolute path becomes relative to the root folder, so this
    // walk must end at the same file.
    EXPECT_EQ(ReadThroughAt("/", fBase.substr(1) + "/relative/file"), "reached");
    EXPECT_EQ(ReadThroughAt(fBase + "/target", fBase + "/relative/file"), "reached") << "an absolute path ignores the folder";
}

TEST_F(FolderWalkTest, LoopsFilesAndTheLastComponentAreRefused) {
    // A link to itself must end in an error and not in an endless walk. The error is the same
    // ELOOP that a distrusted link gives.
    ASSERT_EQ(symlink("loop", (fBase + "/loop").c_str()), 0);
    EXPECT_EQ(WalkTo(fBase + "/loop"), ELOOP);
    EXPECT_EQ(WalkTo(fBase + "/target/file"), ENOTDIR);
    EXPECT_EQ(WalkTo(fBase + "/missing"), ENOENT);
    // A link as the file itself is never followed, however trusted.
    ASSERT_EQ(symlink("target/file", (fBase + "/file-link").c_str()), 0);
    EXPECT_EQ(ReadThrough(fBase + "/file-link"), "errno " + std::to_string(ELOOP));
    EXPECT_EQ(ReadThroughAt(fBase, "file-link"), "errno " + std::to_string(ELOOP));
    EXPECT_EQ(ReadThroughAt(fBase, "loop/file"), "errno " + std::to_string(ELOOP));
}

TEST_F(FolderWalkTest, CreatesMissingFoldersWithTheMode) {
    // With no umask, the mode passed in is the mode that arrives. The old mask is put back before
    // the first ASSERT, which could leave the test early.
    mode_t previous = umask(0);
    int fd = -1;
    EXPECT_EQ(FolderWalkOpenFolder((fBase + "/a/b/c").c_str(), 0750, &fd), 0);
    umask(previous);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat((fBase + "/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, (mode_t)0750);
}

// A caller may follow its own links: only other accounts are distrusted.
TEST_F(FolderWalkTest, AnAccountFollowsItsOwnLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a step as another account";
    // The root-run cases refuse a link of this owner; here the walk runs as that owner, so the
    // same link must be followed.
    PlantLink(0755, kNobody, kNobody, fBase + "/target");
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 2 means the switch failed, 1 that the link was refused. _exit ends the
        // child without running the test framework's cleanup a second time.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        _exit(WalkTo(fBase + "/holder/link") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The Folder Manager walks its folders the same way.
TEST_F(FolderWalkTest, FolderManagerRefusesASharedFolderLinkOfAnotherAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    // Places the Folder Manager's tree below the test's own folder, so the shared folder is looked
    // up at var/lib/cantor/Shared in there.
    setenv("CANTOR_FOLDER_ROOT", fBase.c_str(), 1);
    std::filesystem::create_directories(fBase + "/var/lib/cantor");
    ASSERT_EQ(chmod((fBase + "/var/lib/cantor").c_str(), 01775), 0);
    const std::string shared = fBase + "/var/lib/cantor/Shared";
    ASSERT_EQ(symlink((fBase + "/target").c_str(), shared.c_str()), 0);
    FSRef ref;
    EXPECT_EQ(FSFindFolder(kOnAppropriateDisk, kSharedUserDataFolderType, kCreateFolder, &ref), noErr) << "root's own link";
    // Only the folder's mode differs from the call that succeeded; the link is still root's.
    ASSERT_EQ(chmod((fBase + "/var/lib/cantor").c_str(), 01777), 0);
    EXPECT_EQ(FSFindFolder(kOnAppropriateDisk, kSharedUserDataFolderType, kCreateFolder, &ref), permErr)
        << "root's own link in a folder every account may write";
    // Back to the accepted mode, so that the link's new owner is the sole reason for the refusals
    // below. Being allowed to create the folder makes no difference to them.
    ASSERT_EQ(chmod((fBase + "/var/lib/cantor").c_str(), 01775), 0);
    ASSERT_EQ(lchown(shared.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(FSFindFolder(kOnAppropriateDisk, kSharedUserDataFolderType, kCreateFolder, &ref), permErr);
    EXPECT_EQ(FSFindFolder(kOnAppropriateDisk, kSharedUserDataFolderType, kDontCreateFolder, &ref), permErr);
    unsetenv("CANTOR_FOLDER_ROOT");
}

}  // namespace
