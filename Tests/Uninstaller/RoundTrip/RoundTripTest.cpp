// The install step lays everything out into a prefix; the uninstall, run
// from the installed bundle through the real helper tool, leaves the prefix
// as it was before (the uninstaller's own bundle aside, which the log
// names), removes what the user's script owns and keeps every other file.
#include "EngineTestSupport.h"

#include "../../Platform/Security/PolkitTestDaemon.h"

#include <MoreSecurity.h>
#include <UninstallerEngine.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>

#include <functional>
#include <memory>

#include <set>

using namespace EngineTest;

namespace {

constexpr uid_t kDaemon = 1;  // an account every Debian system has

// Every entry below the folder: relative path -> type, mode and content.
std::map<std::string, std::string> Snapshot(const std::string &folder) {
    // Keys keep their leading slash, since only the folder's own length is cut off: with folder
    // "/p", "/p/bin/x" becomes "/bin/x". ExpectUninstalled relies on that when it matches the
    // bundle path and when it appends a key to fPrefix.
    std::map<std::string, std::string> entries;
    std::error_code ignored;
    // The error_code forms keep the walk from throwing: a folder that cannot be opened gives an
    // empty map.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored); it != std::filesystem::recursive_directory_iterator();
         it.increment(ignored)) {
        std::string path = it->path().string();
        struct stat sb;
        // lstat describes a symbolic link itself rather than its target. An entry that vanishes
        // during the walk is left out.
        if (lstat(path.c_str(), &sb) != 0) continue;
        // The mode comes first, in decimal, because ExpectUninstalled reads the file type back
        // from the start of this text.
        std::string description = std::to_string(sb.st_mode) + " " + std::to_string(sb.st_uid);
        if (S_ISREG(sb.st_mode)) description += " " + ReadFile(path);
        entries[path.substr(folder.size())] = description;
    }
    return entries;
}

std::string Listing(const std::map<std::string, std::string> &entries) {
    std::string text;
    for (const auto &[path, description] : entries) text += path + "\n";
    return text;
}

// Only the last folder of the path gets the owner and mode; parents created on the way stay with
// the creating account. Errors from creating it can be ignored because chown then fails on the
// missing path and the result is false.
bool MakeOwnedFolder(const std::string &path, uid_t owner, mode_t mode) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    return chown(path.c_str(), owner, owner) == 0 && chmod(path.c_str(), mode) == 0;
}

class RoundTripTest : public ::testing::Test {
public:  // the outcome rows set the install up through these
    void Prepare(const std::string &flavor, uid_t account) {
        if (geteuid() != 0) GTEST_SKIP() << "the round trip installs root-owned files and needs root";
        fAccount = account;
        // Each flavour works in a folder of its own, so one test's cleanup does not touch the
        // other's files.
        fBase = std::string(ROUNDTRIP_DIR) + "/" + flavor;
        fPrefix = fBase + "/prefix";
        fApp = fPrefix + "/" + APP_RELDIR;
        std::error_code ignored;
        // Leftovers of an interrupted run must go before the first snapshot, or they would count
        // as files that were there before the install.
        std::filesystem::remove_all(fBase, ignored);
        ASSERT_TRUE(MakeOwnedFolder(ROUNDTRIP_DIR, 0, 0755));
        ASSERT_TRUE(MakeOwnedFolder(fBase, 0, 0755));
        ASSERT_TRUE(MakeOwnedFolder(fPrefix + "/bin", 0, 0755));
        ASSERT_TRUE(MakeOwnedFolder(fPrefix + "/share/applications", 0, 0755));
        // An empty folder that predates the install: the uninstall must not tidy it away, which
        // the check of fBefore in ExpectUninstalled would catch.
        ASSERT_TRUE(MakeOwnedFolder(fPrefix + "/share/empty-before", 0, 0755));
        // Files of other software in the same prefix.
        WriteFile(fPrefix + "/bin/other-tool", "#!/bin/sh\n", 0755);
        WriteFile(fPrefix + "/share/applications/other.desktop", "[Desktop Entry]\n");
        // Has to follow the other software's files and precede Install, as it is the state the
        // uninstall is measured against.
        fBefore = Snapshot(fPrefix);
        // The settings folder root of the install, root's; the user's folders, the account's.
        ASSERT_TRUE(MakeOwnedFolder(fBase + "/settings", 0, 0755));
        ASSERT_TRUE(MakeOwnedFolder(fBase + "/user", account, 0755));
        struct passwd *pw = getpwuid(account);
        ASSERT_NE(pw, nullptr);
        // pw_dir is absolute, so it is simply appended: a home of "/usr/sbin" becomes fBase +
        // "/user/usr/sbin", inside the folder root that Uninstall passes on.
        fHome = fBase + "/user" + pw->pw_dir;
        ASSERT_TRUE(MakeOwnedFolder(fHome, account, 0755));
    }
    void TearDown() override {
        std::error_code ignored;
        // fBase is still empty when Prepare skipped for lack of root, and then there is nothing to
        // remove.
        if (!fBase.empty()) std::filesystem::remove_all(fBase, ignored);
        rmdir(ROUNDTRIP_DIR);  // when the other flavour is done too
    }

    void Install(const char *helper, const char *driver) {
        Outcome install = RunProgram({CMAKE_PROGRAM, "--install", BUILD_TREE, "--prefix", fPrefix}, {{"CANTOR_FOLDER_ROOT", fBase + "/settings"}});
        ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
        ASSERT_TRUE(std::filesystem::exists(fApp + "/Contents/Resources/uninstall-manifest.txt"));
        // The test builds of the tool trust this prefix; the driver runs the
        // engine from the installed bundle.
        WriteFile(fApp + "/Contents/MacOS/UninstallerHelper", ReadFile(helper), 0755);
        WriteFile(fApp + "/Contents/MacOS/EngineDriver", ReadFile(driver), 0755);
        // Taken after the test builds are put in, and still before the uninstall, so it lists what
        // the log must later report as removed.
        fInstalled = Snapshot(fPrefix);
        fSettings = fBase + "/settings/var/lib/cantor/Shared/.config/com.velto.CantorUSB.plist";
        // Remembered now because the uninstall edits this file; without a version written here
        // there is no removal to expect.
        fVersionWritten = ReadFile(fSettings).find("CFBundleShortVersionString") != std::string::npos;
        // What belongs to the user.
        std::filesystem::create_directories(fHome + "/.config/autostart");
        WriteFile(fHome + "/.config/autostart/cantor.desktop", "[Desktop Entry]\n");
        // The neighbour of the entry above, there to show that only the product's own autostart
        // file is taken.
        WriteFile(fHome + "/.config/autostart/other.desktop", "[Desktop Entry]\n");
        std::filesystem::create_directories(fHome + "/.local/share/cantor/PreferencePanes/CantorPane.prefPane/Contents");
        // The files above were created by root; the account needs to own the folders to delete
        // entries from them.
        RunProgram({"/bin/chown", "-R", std::to_string(fAccount) + ":" + std::to_string(fAccount), fHome});
    }

    // Runs a program of the installed bundle as the account, in a session of
    // its own (no terminal where pkexec could ask for the password itself);
    // withoutSystemBus hides the system bus in a mount namespace of its own.
    Outcome RunFromBundle(std::vector<std::string> argv, std::map<std::string, std::string> environment, bool withoutSystemBus = false) {
        environment["CANTOR_FOLDER_ROOT"] = fBase + "/user";
        environment["HOME"] = fHome;
        argv[0] = fApp + "/Contents/MacOS/" + argv[0];
        if (fAccount != 0) {
            std::string id = std::to_string(fAccount);
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/setsid", "-w"});
        }
        if (withoutSystemBus) {
            argv.insert(argv.begin(), {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", "mount -t tmpfs cantor-no-bus /run/dbus && exec \"$@\"", "sh"});
        }
        return RunProgram(argv, environment);
    }
    Outcome Uninstall(std::map<std::string, std::string> environment, bool withoutSystemBus = false) {
        return RunFromBundle({"EngineDriver", "1"}, environment, withoutSystemBus);
    }
    // Nothing of the installed software nor of the user's is gone, and no tool copy stays.
    void ExpectNothingRemoved(const std::string &describe) {
        EXPECT_TRUE(std::filesystem::exists(fPrefix + "/bin/cantor-emulator")) << describe;
        EXPECT_TRUE(std::filesystem::exists(fHome + "/.config/autostart/cantor.desktop")) << describe;
        EXPECT_FALSE(std::filesystem::exists(fHome + "/.local/share/Velto/UninstallerHelper")) << describe;
    }

    void ExpectUninstalled(const Outcome &run) {
        std::string describe = run.out + "\n--- stderr\n" + run.err;
        ASSERT_EQ(run.out.rfind("status=0\n", 0), 0u) << describe;
        // Everything the install laid out outside the bundle went, and was logged.
        std::string bundle = std::string("/") + APP_RELDIR;
        std::map<std::string, std::string> after = Snapshot(fPrefix);
        std::map<std::string, std::string> left;
        for (const auto &[path, description] : after) {
            if (path.rfind(bundle + "/", 0) == 0) continue;
            if (fBefore.count(path) && fBefore.at(path) == description) continue;
            left[path] = description;
        }
        std::set<std::string> bundleParents;
        for (std::string p = bundle; p.size() > 1; p = p.substr(0, p.rfind('/'))) bundleParents.insert(p);
        for (const std::string &parent : bundleParents) left.erase(parent);
        // The root log stays beside the bundle, root's, for people to read.
        const std::string logFile = bundle.substr(0, bundle.rfind('/')) + "/Cantor Uninstaller.log";
        ASSERT_EQ(left.count(logFile), 1u) << describe;
        EXPECT_EQ(left[logFile].rfind(std::to_string(S_IFREG | 0644) + " 0 ", 0), 0u) << left[logFile];
        EXPECT_NE(left[logFile].find("uninstall.ss: done: removed "), std::string::npos) << left[logFile];
        left.erase(logFile);
        EXPECT_EQ(Listing(left), "") << describe;
        for (const auto &[path, description] : fBefore) EXPECT_EQ(after.count(path), 1u) << path << " was there before";
        size_t removed = 0;
        for (const auto &[path, description] : fInstalled) {
            if (path.rfind(bundle, 0) == 0 || fBefore.count(path) || description[0] == '1') continue;  // 1...: a folder's mode
            if (S_ISREG(std::stoul(description)) || S_ISLNK(std::stoul(description))) {
                EXPECT_NE(run.out.find("removed " + fPrefix + path + "\n"), std::string::npos) << path << "\n" << describe;
                removed++;
            }
        }
        EXPECT_GT(removed, 3u);
        EXPECT_NE(run.out.find("The uninstaller itself stays at " + fApp), std::string::npos) << describe;
        // The user's part.
        EXPECT_FALSE(std::filesystem::exists(fHome + "/.config/autostart/cantor.desktop"));
        EXPECT_TRUE(std::filesystem::exists(fHome + "/.config/autostart/other.desktop"));
        EXPECT_FALSE(std::filesystem::exists(fHome + "/.local/share/cantor"));
        EXPECT_NE(run.out.find("PruneMIDI:"), std::string::npos) << describe;
        // The tool copy and its folder are gone; the settings lose only the version.
        EXPECT_FALSE(std::filesystem::exists(fHome + "/.local/share/Velto"));
        if (fVersionWritten) {
            EXPECT_EQ(ReadFile(fSettings).find("CFBundleShortVersionString"), std::string::npos);
            EXPECT_NE(run.out.find("removed CFBundleShortVersionString from " + fSettings), std::string::npos) << describe;
        }
    }

    uid_t fAccount = 0;
    int fHeld = -1;
    std::string fBase, fPrefix, fApp, fHome, fSettings;
    bool fVersionWritten = false;
    std::map<std::string, std::string> fBefore, fInstalled;
};

// Whether a process still runs the root script of this prefix.
bool ScriptRunning(const std::string &script) {
    for (auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
        if (cmdline.find(script) != std::string::npos) return true;
    }
    return false;
}

// Each outcome through the real engine and helper tool with the test
// authority, on a fresh install each time (the test build of the tool trusts
// only this prefix, so the rows run one after another): what the run
// answers, what its log says and what is left on disk.
TEST_F(RoundTripTest, WithTheTestAuthorityEveryOutcomeSaysWhatHappened) {
    const std::string kRootStep = "Asking for the administrator password, then removing the installed files as root";
    struct Row {
        const char *name;
        std::function<void(RoundTripTest &)> before;  // after the install
        std::map<std::string, std::string> environment;
        int status;
        std::vector<std::string> logSays;
        bool rootFilesGo, userFilesGo;
    };
    const Row rows[] = {
        {"all removed", [](RoundTripTest &) {}, {}, 0, {"uninstall.ss: done: removed "}, true, true},
        {"some kept", [](RoundTripTest &t) { chmod((t.fPrefix + "/share/applications").c_str(), 0775); }, {}, kUninstallerItemsKept,
         {"kept ", "/share/applications/cantor-preferences.desktop: ", "/share/applications is not root's alone\n",
          "uninstall.ss: done: removed "},
         true, true},
        {"missing",
         [](RoundTripTest &t) { unlink((t.fPrefix + "/share/applications/cantor-preferences.desktop").c_str()); },
         {},
         0,
         {"already gone: ", "/share/applications/cantor-preferences.desktop\n", ", already gone 1\n"},
         true,
         true},
        {"helper killed mid-way",
         [](RoundTripTest &t) {
             // The installed settings tool, which the script runs as root, kills the tool that runs the script.
             WriteFile(t.fPrefix + "/bin/cantor-defaults", "#!/bin/sh\nkill -KILL $(cut -d' ' -f4 /proc/$PPID/stat)\n", 0755);
         },
         {},
         kMoreSecToolFailedErr,
         {"Uninstaller failed with error 5364 (0x000014f4)\n", "The uninstaller itself stays at "},
         false,
         true},
        {"two at once",
         [](RoundTripTest &t) {
             std::string folder = t.fBase + "/user" + getpwuid(0)->pw_dir + "/.cache/TemporaryItems";
             std::filesystem::create_directories(folder);
             t.fHeld = open((folder + "/Cantor Uninstaller.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             flock(t.fHeld, LOCK_EX);
         },
         {},
         fBsyErr,
         {"Uninstaller failed with error -47 (0xffffffd1)"},
         false,
         false},
        {"quit mid-way", [](RoundTripTest &) {}, {{"ENGINE_STOP_AT", kRootStep}}, kUninstallerStopped,
         {"Uninstaller: stopped at your request; not done: removing your own files"}, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Prepare("TestAuthority", 0);
        if (IsSkipped()) return;
        Install(HELPER_TEST_AUTHORITY, DRIVER_TEST_AUTHORITY);
        row.before(*this);
        std::map<std::string, std::string> environment = row.environment;
        environment["CANTOR_TEST_AUTHORITY"] = "allow";
        Outcome run = Uninstall(environment);
        if (fHeld >= 0) close(fHeld);
        fHeld = -1;
        if (&row == &rows[0]) {
            ExpectUninstalled(run);  // everything, in detail
            // The documentation's screenshot shows this run's log.
            if (const char *keep = getenv("CANTOR_SCREENSHOT_LOG")) WriteFile(keep, run.out.substr(run.out.find("\nlog=") + 5));
        }
        const std::string describe = run.out + "\n--- stderr\n" + run.err;
        EXPECT_EQ(run.out.rfind("status=" + std::to_string(row.status) + "\n", 0), 0u) << describe;
        for (const std::string &says : row.logSays) EXPECT_NE(run.out.find(says), std::string::npos) << says << "\n" << describe;
        // No root script goes on after the run has answered.
        EXPECT_TRUE(PolkitTest::WaitFor([&] { return !ScriptRunning(fApp + "/Contents/Resources/uninstall.ss"); }));
        EXPECT_EQ(std::filesystem::exists(fPrefix + "/bin/cantor-emulator"), !row.rootFilesGo) << describe;
        EXPECT_EQ(std::filesystem::exists(fHome + "/.config/autostart/cantor.desktop"), !row.userFilesGo) << describe;
        // The tool copy never stays behind.
        EXPECT_FALSE(std::filesystem::exists(fHome + "/.local/share/Velto/UninstallerHelper"));
        TearDown();
    }
}

TEST_F(RoundTripTest, ThroughPkexecAndPolkitAsAnotherAccount) {
    Prepare("Polkit", kDaemon);
    if (access("/usr/bin/pkexec", X_OK) != 0) GTEST_SKIP() << "pkexec is not installed";
    std::string why;
    if (!PolkitTest::EnsureRunning(why)) GTEST_SKIP() << why;
    PolkitTest::ScopedAction action(POLKIT_ACTION_FILE, "com.velto.cantor.uninstall.policy");
    Install(HELPER_POLKIT, DRIVER_POLKIT);
    const std::string launch = "action.id == 'org.freedesktop.policykit.exec' && action.lookup('program') == '" + fApp +
                               "/Contents/MacOS/UninstallerHelper'";
    // Whether polkit answers a launch of the template by the account so (the
    // rules are in effect); only root may name the program to pkcheck.
    auto launchAnswers = [&](int answer) {
        pid_t account = fork();
        if (account == 0) {
            if (setresgid(kDaemon, kDaemon, kDaemon) == 0 && setresuid(kDaemon, kDaemon, kDaemon) == 0) pause();
            _exit(0);
        }
        bool answered = PolkitTest::WaitFor([&] {
            return PolkitTest::RunQuiet("/usr/bin/pkcheck --action-id org.freedesktop.policykit.exec --process " + std::to_string(account) +
                                        " --detail program " + fApp + "/Contents/MacOS/UninstallerHelper") == answer;
        });
        kill(account, SIGKILL);
        waitpid(account, nullptr, 0);
        return answered;
    };
    {
        // The first run (no set-user-ID copy yet) starts the template through
        // pkexec. When pkexec cannot ask anybody, or polkit is not there, the
        // person is told; their own refusal stays silent in the window (the
        // command line says it). Nothing goes in any of these.
        struct Row {
            const char *name;
            std::string rules;
            bool withoutSystemBus;
            OSStatus status;
            std::string commandLineSays;
        };
        const Row rows[] = {
            {"no authentication agent", "", false, errAuthorizationInteractionNotAllowed,
             "no authentication agent could ask for the password; nothing was removed"},
            {"refused", "polkit.addRule(function(action, subject) {\n  if (subject.user == 'daemon' && " + launch +
                            ") return polkit.Result.NO;\n});\n",
             false, kMoreSecAuthDeniedErr, "the administrator authentication was refused; nothing was removed"},
            {"no polkit", "", true, errAuthorizationInternal, "the authorization service (polkit) did not answer; nothing was removed"},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            std::unique_ptr<PolkitTest::ScopedRules> rules;
            if (!row.rules.empty()) rules = std::make_unique<PolkitTest::ScopedRules>(row.rules);
            ASSERT_TRUE(launchAnswers(row.rules.empty() ? 2 : 1)) << "polkit did not pick up the test rules";
            Outcome engine = Uninstall({}, row.withoutSystemBus);
            std::string describe = engine.out + "\n--- stderr\n" + engine.err;
            EXPECT_EQ(engine.out.rfind("status=" + std::to_string(row.status) + "\n", 0), 0u) << describe;
            EXPECT_NE(engine.err.find("MoreSecurity: Calling AEWP"), std::string::npos) << describe;
            ExpectNothingRemoved(describe);
            Outcome commandLine = RunFromBundle({"Uninstaller", "--yes"}, {}, row.withoutSystemBus);
            describe = commandLine.out + "\n--- stderr\n" + commandLine.err;
            EXPECT_EQ(commandLine.exitStatus, 1) << describe;
            EXPECT_NE(commandLine.err.find(row.commandLineSays), std::string::npos) << describe;
            ExpectNothingRemoved(describe);
        }
    }
    {
        // The launch is allowed, but nobody can be asked for the uninstall
        // right (the account has no authentication agent): told, and nothing
        // goes. Asked before the rules of other tests, which grant the right.
        PolkitTest::ScopedRules launchOnly(
            "polkit.addRule(function(action, subject) {\n"
            "  if (subject.user != 'daemon') return polkit.Result.NOT_HANDLED;\n"
            "  if (" + launch + ") return polkit.Result.YES;\n"
            "  if (action.id == 'com.velto.cantor.uninstall') return polkit.Result.AUTH_ADMIN;\n"
            "  return polkit.Result.NOT_HANDLED;\n"
            "});\n",
            5);
        ASSERT_TRUE(launchAnswers(0)) << "polkit did not pick up the test rules";
        Outcome noAgent = Uninstall({});
        const std::string describe = noAgent.out + "\n--- stderr\n" + noAgent.err;
        EXPECT_EQ(noAgent.out.rfind("status=" + std::to_string(errAuthorizationInteractionNotAllowed) + "\n", 0), 0u) << describe;
        EXPECT_NE(noAgent.out.find("no authentication agent could ask"), std::string::npos) << describe;
        ExpectNothingRemoved(describe);
    }
    // The first privileged launch starts the installed, root-only tool, never the user's copy.
    PolkitTest::ScopedRules rules(
        "polkit.addRule(function(action, subject) {\n"
        "  if (subject.user != 'daemon') return polkit.Result.NOT_HANDLED;\n"
        "  if (" + launch + ") return polkit.Result.YES;\n"
        "  if (action.id == 'com.velto.cantor.uninstall') return polkit.Result.YES;\n"
        "  return polkit.Result.NOT_HANDLED;\n"
        "});\n");
    ASSERT_TRUE(PolkitTest::WaitFor([] {
        return PolkitTest::RunQuiet("/usr/bin/setpriv --reuid=1 --regid=1 --clear-groups /bin/sh -c "
                                    "'exec /usr/bin/pkcheck --action-id com.velto.cantor.uninstall --process $$'") == 0;
    })) << "polkit did not pick up the test rules";
    ExpectUninstalled(Uninstall({}));
}

}  // namespace
