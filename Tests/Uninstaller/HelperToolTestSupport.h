// Shared by the helper tool's process tests: the installed uninstaller the
// test builds of the tool trust, tool copies, and running programs as root
// or as nobody (setpriv).
#pragma once
#include "../Shared/Uninstallers/MoreIsBetter/KitTestSupport.h"

#include <ProgramRun.h>
#include <StagedFiles.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

namespace HelperToolTest {

using namespace KitTest;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;  // accounts every Debian system has
constexpr uid_t kBin = 2;
constexpr uid_t kRoot = 0;

// The test client and library, where the accounts the tests run them as can reach them.
inline std::string Client() { return TestSupport::StageForOtherAccounts(HELPER_TOOL_CLIENT); }
inline std::string PreloadMarker() { return TestSupport::StageForOtherAccounts(PRELOAD_MARKER); }

inline std::string AppDir() { return std::string(TEST_INSTALL_ROOT) + "/Uninstaller.app"; }
inline std::string InstalledScript() { return AppDir() + "/Contents/Resources/uninstall.ss"; }
inline std::string InstalledPruneMIDI() { return AppDir() + "/Contents/MacOS/PruneMIDI"; }
inline std::string InstalledPruneLoginItem() { return AppDir() + "/Contents/MacOS/PruneLoginItem"; }
// The template a test build of the tool trusts: that build itself, installed.
inline std::string InstalledTemplate(const char *flavor) {
    return AppDir() + "/Contents/MacOS/" + std::filesystem::path(flavor).filename().string();
}

// Copies a file into place atomically, root-owned, with the mode given and
// the source's times, unless it is there already: tests running side by
// side install the same files, and the templates' times must stay put while
// a repaired copy is compared with them.
inline bool InstallFile(const std::string &from, const std::string &to, mode_t mode) {
    struct stat source, installed;
    if (stat(from.c_str(), &source) != 0) return false;
    if (stat(to.c_str(), &installed) == 0 && installed.st_uid == 0 && (installed.st_mode & 07777) == mode &&
        installed.st_mtim.tv_sec == source.st_mtim.tv_sec && installed.st_mtim.tv_nsec == source.st_mtim.tv_nsec &&
        ReadFile(to) == ReadFile(from)) {
        return true;
    }
    std::string temporary = to + ".tmp." + std::to_string(getpid());
    WriteFile(temporary, ReadFile(from), 0600);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    return chown(temporary.c_str(), 0, 0) == 0 && chmod(temporary.c_str(), mode) == 0 &&
           utimensat(AT_FDCWD, temporary.c_str(), times, 0) == 0 && rename(temporary.c_str(), to.c_str()) == 0;
}

// The uninstaller as installed for the test builds of the tool: root's,
// writable by no other account. Needs root.
inline bool EnsureTestInstall(std::string &why) {
    if (geteuid() != 0) {
        why = "the helper tool's process tests need root (they make root-owned, set-user-ID files)";
        return false;
    }
    std::error_code ignored;
    std::filesystem::create_directories(AppDir() + "/Contents/Resources", ignored);
    std::filesystem::create_directories(AppDir() + "/Contents/MacOS", ignored);
    for (std::string dir : {std::string(TEST_INSTALL_ROOT), AppDir(), AppDir() + "/Contents", AppDir() + "/Contents/Resources",
                            AppDir() + "/Contents/MacOS"}) {
        if (chown(dir.c_str(), 0, 0) != 0 || chmod(dir.c_str(), 0755) != 0) {
            why = "cannot prepare " + dir;
            return false;
        }
    }
    if (!InstallFile(TEST_UNINSTALL_SCRIPT, InstalledScript(), 0755) || !InstallFile(PRUNE_MIDI_BUILT, InstalledPruneMIDI(), 0755) ||
        !InstallFile(PRUNE_LOGIN_ITEM_BUILT, InstalledPruneLoginItem(), 0755) ||
        !InstallFile(HELPER_TEST_AUTHORITY, InstalledTemplate(HELPER_TEST_AUTHORITY), 0755) ||
        !InstallFile(HELPER_POLKIT, InstalledTemplate(HELPER_POLKIT), 0755)) {
        why = "cannot install the test uninstaller under " TEST_INSTALL_ROOT;
        return false;
    }
    return true;
}

// A folder every account can enter (tool copies live here).
class SharedDir : public TempDir {
public:
    SharedDir() { chmod(path().c_str(), 0755); }
};

inline std::string CopyTool(const std::string &dir, const char *flavor, uid_t owner, mode_t mode) {
    std::string path = dir + "/UninstallerHelper";
    WriteFile(path, ReadFile(flavor), 0755);
    EXPECT_EQ(chown(path.c_str(), owner, owner == 0 ? 0 : owner), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
}

using TestSupport::ReadAll;

// A program of the attacker's that leaves a mark naming whoever ran it:
// "ran-as-UID" in the markers folder.
inline void WriteMarker(const std::string &path, const std::string &markers, uid_t owner) {
    WriteFile(path, "#!/bin/sh\ntouch '" + markers + "/ran-as-'$(id -u)\n", 0755);
    EXPECT_EQ(lchown(path.c_str(), owner, owner), 0);
}

struct Outcome : TestSupport::ProgramOutcome {
    int status = 99999, result = 99999;
    std::string log;
};

// Runs argv as the account (through setpriv unless it is root) with extra
// environment entries; standard input is /dev/null unless input >= 0.
inline Outcome RunProgram(std::vector<std::string> argv, uid_t account, const std::map<std::string, std::string> &environment = {},
                          int input = -1) {
    if (account != kRoot) {
        std::string id = std::to_string(account);
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    Outcome outcome;
    static_cast<TestSupport::ProgramOutcome &>(outcome) = TestSupport::RunProgram(std::move(argv), environment, input);
    size_t at;
    if ((at = outcome.out.find("\nstatus=")) != std::string::npos) outcome.status = atoi(outcome.out.c_str() + at + 8);
    if ((at = outcome.out.find("\nresult=")) != std::string::npos) outcome.result = atoi(outcome.out.c_str() + at + 8);
    if ((at = outcome.out.find("\nlog=")) != std::string::npos) outcome.log = outcome.out.substr(at + 5);
    return outcome;
}

// The client run for one request naming the installed files.
inline Outcome Request(const std::string &tool, uid_t account, std::vector<std::string> extra = {},
                       const std::map<std::string, std::string> &environment = {}) {
    std::vector<std::string> argv = {Client(), tool};
    bool namesCommand = false;
    for (const std::string &arg : extra) namesCommand = namesCommand || arg.rfind("CommandPath=", 0) == 0;
    if (!namesCommand) argv.push_back("CommandPath=" + InstalledScript());
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv, account, environment);
}

inline std::string Describe(const Outcome &o) {
    return "exit " + std::to_string(o.exitStatus) + "\n--- stdout\n" + o.out + "\n--- stderr\n" + o.err;
}

inline struct stat StatOf(const std::string &path) {
    struct stat sb = {};
    stat(path.c_str(), &sb);
    return sb;
}

}  // namespace HelperToolTest
