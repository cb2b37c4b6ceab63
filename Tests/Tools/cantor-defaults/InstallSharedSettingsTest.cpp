// The install step makes the shared settings folder and file as root, with
// the installed version, wherever the folder lookup puts them: below
// CANTOR_FOLDER_ROOT, and below DESTDIR for a staged install.
#include "SettingsFolderTest.h"
#include "ShellCommand.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace {

// Starts with a slash so that it can be appended to a machine root or a stage folder as it is. The
// layout check finds the two folders above the file by cutting this path at its last slash.
const char *const kSettingsRelative = "/var/lib/cantor/Shared/.config/com.velto.CantorUSB.plist";

using CantorTest::RunShell;

// Each test runs the real install step as a child process against folders below Root(), then
// checks owners, modes and values from outside. Nothing of the step runs in the test process, so
// its environment reaches the step only by inheritance or on the command line.
class InstallSharedSettingsTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the step makes root's files only when run as root";
        SettingsFolderTest::SetUp();
        // Must follow the base set-up. A value left in the environment would be inherited by every
        // install command, and the staged install has to run with DESTDIR alone.
        unsetenv("CANTOR_FOLDER_ROOT");
    }
    // Installs into Root()/prefix with the given environment; answers the log.
    std::string Install(const std::string &environment, const std::string &prefix, int *status) {
        // The assignments stand in front of the command, so they hold for that command only.
        return RunShell(environment + " cmake --install '" CANTOR_BINARY_DIR "' --prefix '" + prefix + "'", status);
    }
    // lstat looks at the entry itself, so a link shows its own owner and type and not those of its
    // target. If the entry is missing, the mode stays 0 and matches no expected one.
    static struct stat StatOf(const std::string &path) {
        struct stat st = {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }
    // The settings as the installed tool reads them.
    std::string ReadKey(const std::string &tool, const std::string &root, const char *key) {
        // One string carries both results: a caller compares it with the value, or looks for
        // "failed" when the read must not succeed.
        int status = 0;
        std::string value = RunShell("CANTOR_FOLDER_ROOT='" + root + "' '" + tool + "' read '" + key + "'", &status);
        return status == 0 ? value : "failed: " + value;
    }
    void ExpectRootsLayout(const std::string &root) {
        const std::string file = root + kSettingsRelative;
        const std::string folder = file.substr(0, file.rfind('/'));
        const std::string shared = folder.substr(0, folder.rfind('/'));
        // The shared folder lets any account add entries, and its sticky bit keeps accounts from
        // removing each other's. The settings folder can be changed by root alone, while the two
        // files in it stay writable in place for everybody.
        const struct {
            std::string path;
            mode_t mode;
            bool directory;
        } expected[] = {{shared, 01777, true}, {folder, 0755, true}, {file, 0666, false}, {file + ".doublewrite", 0666, false}};
        for (const auto &entry : expected) {
            struct stat st = StatOf(entry.path);
            EXPECT_EQ(st.st_uid, 0u) << entry.path;
            EXPECT_EQ(st.st_gid, 0u) << entry.path;
            // The mask keeps the sticky bit, so 0777 does not pass for 01777. A link in place of a
            // file fails here too, as Linux gives links mode 0777.
            EXPECT_EQ(st.st_mode & 07777, entry.mode) << entry.path;
            EXPECT_EQ(S_ISDIR(st.st_mode), entry.directory) << entry.path;
        }
    }
};

TEST_F(InstallSharedSettingsTest, ReRootedInstallMakesRootsFolderAndFileWithTheVersion) {
    const std::string prefix = Root() + "/prefix";
    const std::string root = Root() + "/machine";
    int status = 0;
    std::string log = Install("CANTOR_FOLDER_ROOT='" + root + "'", prefix, &status);
    ASSERT_EQ(status, 0) << log;
    ExpectRootsLayout(root);
    // Only the shared folder is made below the root: no home folder of root's.
    std::vector<std::string> top;
    for (const auto &entry : std::filesystem::directory_iterator(root)) top.push_back(entry.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{"var"});
    EXPECT_EQ(ReadKey(prefix + "/bin/cantor-defaults", root, "CFBundleShortVersionString"), CANTOR_VERSION "\n");
    // Installing again keeps what is there.
    log = Install("CANTOR_FOLDER_ROOT='" + root + "'", prefix, &status);
    ASSERT_EQ(status, 0) << log;
    ExpectRootsLayout(root);
}

TEST_F(InstallSharedSettingsTest, StagedInstallPutsTheFileBelowDestdir) {
    const std::string stage = Root() + "/stage";
    int status = 0;
    // Without CANTOR_FOLDER_ROOT the settings path is the target machine's own, and DESTDIR alone
    // moves it below the stage.
    std::string log = Install("DESTDIR='" + stage + "'", "/usr/local", &status);
    ASSERT_EQ(status, 0) << log;
    ExpectRootsLayout(stage);
    // The installed tool knows nothing of the stage, so the stage is passed as its folder root,
    // which leads to the same file.
    EXPECT_EQ(ReadKey(stage + "/usr/local/bin/cantor-defaults", stage, "CFBundleShortVersionString"), CANTOR_VERSION "\n");
    // The uninstaller's records name the paths of the target machine, not the stage's.
    const std::string resources = stage + "/usr/local/lib/cantor/Uninstaller.app/Contents/Resources";
    EXPECT_EQ(ReadFile(resources + "/uninstall-paths.txt"), "prefix=/usr/local\nfolder-root=\n");
    const std::string manifest = ReadFile(resources + "/uninstall-manifest.txt");
    // The newline put in front lets the first line match like the others, and makes the search
    // match whole lines only.
    EXPECT_NE(("\n" + manifest).find("\n/usr/local/bin/cantor-defaults\n"), std::string::npos) << manifest;
    size_t lines = 0;
    // Takes the text up to each newline in turn: for "a\nb\n" the starts are 0 and 2, and the
    // search from 4 ends the loop with lines at 2.
    for (size_t at = 0, end; (end = manifest.find('\n', at)) != std::string::npos; at = end + 1, lines++) {
        const std::string path = manifest.substr(at, end - at);
        EXPECT_EQ(path.rfind("/usr/local/", 0), 0u) << path;
        EXPECT_TRUE(std::filesystem::exists(stage + path)) << path;
    }
    // An empty manifest would pass the loop without a single check.
    EXPECT_GT(lines, 3u);
}

// What an account left there before: its values stay, the folder and file
// become root's, and a link it planted is not followed but replaced.
TEST_F(InstallSharedSettingsTest, WhatAnotherAccountMadeBeforeBecomesRoots) {
    const struct {
        const char *name;
        std::function<void(const std::string &root)> stage;
        // The value expected after the install; null when reading it must fail.
        const char *inputGain;
    } cases[] = {
        {"folder and file of another account",
         [](const std::string &root) {
             const std::string file = root + kSettingsRelative;
             WriteFile(file, "<plist version=\"1.0\"><dict><key>Input Gain</key><integer>20</integer></dict></plist>");
             const std::string folder = file.substr(0, file.rfind('/'));
             // These modes allow another account to have made the entries before the install step
             // ran.
             chmod((root + "/var/lib/cantor/Shared").c_str(), 01777);
             chmod(folder.c_str(), 01777);
             ASSERT_EQ(lchown(folder.c_str(), 65534, 65534), 0);
             ASSERT_EQ(lchown(file.c_str(), 65534, 65534), 0);
         },
         "20\n"},
        {"folder link of another account",
         [](const std::string &root) {
             const std::string file = root + kSettingsRelative;
             WriteFile(root + "/elsewhere/com.velto.CantorUSB.plist",
                       "<plist version=\"1.0\"><dict><key>Input Gain</key><integer>99</integer></dict></plist>");
             const std::string folder = file.substr(0, file.rfind('/'));
             // Makes only the folders above, because the link has to take the settings folder's
             // own name.
             MakeParentFolders(folder);
             chmod((root + "/var/lib/cantor/Shared").c_str(), 01777);
             ASSERT_EQ(symlink((root + "/elsewhere").c_str(), folder.c_str()), 0);
             // lchown gives away the link itself; chown would change the folder it points to.
             ASSERT_EQ(lchown(folder.c_str(), 65534, 65534), 0);
         },
         nullptr},
    };
    for (const auto &c : cases) {
        // The position in the table names the folder, so each case gets a machine of its own ("0",
        // "1") while both share one prefix.
        const std::string root = Root() + "/" + std::to_string(&c - cases);
        c.stage(root);
        const std::string elsewhere = ReadFile(root + "/elsewhere/com.velto.CantorUSB.plist");
        int status = 0;
        std::string log = Install("CANTOR_FOLDER_ROOT='" + root + "'", Root() + "/prefix", &status);
        ASSERT_EQ(status, 0) << c.name << "\n" << log;
        ExpectRootsLayout(root);
        const std::string tool = Root() + "/prefix/bin/cantor-defaults";
        EXPECT_EQ(ReadKey(tool, root, "CFBundleShortVersionString"), CANTOR_VERSION "\n") << c.name;
        if (c.inputGain) {
            EXPECT_EQ(ReadKey(tool, root, "Input Gain"), c.inputGain) << c.name;
        } else {
            // Had the link been followed, this would read 99. The file made in its place holds the
            // version but no gain, so the read fails.
            EXPECT_NE(ReadKey(tool, root, "Input Gain").find("failed"), std::string::npos) << c.name;
        }
        EXPECT_EQ(ReadFile(root + "/elsewhere/com.velto.CantorUSB.plist"), elsewhere) << c.name << ": nothing written elsewhere";
    }
}

// Another account plants a link at the settings folder in a loop while the
// step runs (the step made to start from a missing folder each time): the
// step may fail, but it never leaves a link of root's there, and the link it
// leaves is never followed; once the account stops, the step succeeds.
TEST_F(InstallSharedSettingsTest, ALinkPlantedWhileTheStepRunsIsNeverLeftAsRootsNorFollowed) {
    const std::string prefix = Root() + "/prefix";
    const std::string root = Root() + "/machine";
    // The child gives up root below and must still be able to pass through the test's folder.
    ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
    int status = 0;
    // Supplies the tool and the shared folder with its open mode, without which the other account
    // could not create anything there.
    std::string log = Install("CANTOR_FOLDER_ROOT='" + root + "'", prefix, &status);
    ASSERT_EQ(status, 0) << log;
    const std::string tool = prefix + "/bin/cantor-defaults";
    const std::string file = root + kSettingsRelative;
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string elsewhere = Root() + "/elsewhere";
    WriteFile(elsewhere + "/com.velto.CantorUSB.plist",
              "<plist version=\"1.0\"><dict><key>Input Gain</key><integer>99</integer></dict></plist>");
    // Empties the output buffers before the fork, so that the child does not start with a copy of
    // unwritten text.
    fflush(nullptr);
    pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Groups go first and the user last, since a process that is no longer root may not change
        // its groups. Setting real, effective and saved ids together leaves no way back. _exit
        // ends the child without running the test program's exit handlers.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        // symlink fails while the name is taken, so it succeeds only in the moments when the
        // folder is missing.
        for (;;) symlink(elsewhere.c_str(), folder.c_str());
    }
    const std::string install = "CANTOR_FOLDER_ROOT='" + root + "' '" + tool + "' install " CANTOR_VERSION " >/dev/null 2>&1";
    for (int run = 0; run < 30; run++) {
        // Frees the name for the next round. remove_all deletes a link itself and leaves the
        // folder it points to alone.
        std::filesystem::remove_all(folder);
        system(install.c_str());
        struct stat entry = {};
        // No entry at all is an allowed end of a failed step.
        if (lstat(folder.c_str(), &entry) != 0) continue;
        if (S_ISLNK(entry.st_mode)) {
            EXPECT_NE(entry.st_uid, 0u) << "run " << run << ": a link of root's is left";
            // The read runs as root, which could open the target; only the tool's refusal of the
            // link keeps the 99 from being printed.
            EXPECT_NE(ReadKey(tool, root, "Input Gain").find("failed"), std::string::npos) << "run " << run << ": followed";
        } else {
            EXPECT_TRUE(S_ISDIR(entry.st_mode)) << "run " << run;
            EXPECT_EQ(entry.st_uid, 0u) << "run " << run;
        }
    }
    kill(attacker, SIGKILL);
    // Waiting makes sure the child is gone before the last run, which starts from whatever the
    // final round left, be it a link, a folder or nothing.
    waitpid(attacker, nullptr, 0);
    EXPECT_EQ(system(install.c_str()), 0);
    ExpectRootsLayout(root);
    EXPECT_NE(ReadFile(elsewhere + "/com.velto.CantorUSB.plist").find("99"), std::string::npos) << "nothing written there";
}

}  // namespace
