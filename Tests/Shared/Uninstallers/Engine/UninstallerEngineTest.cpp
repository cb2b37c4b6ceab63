// The uninstall engine run from a test bundle, against a stand-in helper
// tool: the request it sends, the per-user script, the log, the statuses
// and the clean-up of the tool copy and of the per-user part's copy.
#include "EngineTestSupport.h"

#include <UninstallerEngine.h>

#include <MoreSecurity.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>

using namespace EngineTest;

namespace {

// Prints one line on standard output and one on standard error; the tests expect both in the log,
// so they show that the engine collects the two streams. With no arguments the first line ends in
// "0 argument(s): " with the space kept, and the expected strings include that space.
constexpr const char *kUserScript =
    "#!/bin/sh\n"
    "echo \"user script: $# argument(s): $*\"\n"
    "echo \"user script: to standard error\" >&2\n";

// The result of one driver run: the status and the log are cut out of standard output, and the raw
// outcome stays available for checks on standard error and for failure messages.
struct EngineRun {
    // Stays at a value that no test expects when the driver printed no "status=" line, so a run
    // that died early cannot pass for a success.
    int status = 99999;
    std::string log;
    Outcome outcome;
};

// Builds a fresh bundle and folder root for a test. The engine runs in a child process, so tests
// steer it through fEnvironment and the bundle's files and judge it by its output and by what is
// left on disk.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with
        // paths built on an empty root.
        ASSERT_FALSE(fRoot.path().empty());
        fApp = fBundles / "Test.app";
        LayOutBundle();
        fEnvironment = {{"CANTOR_FOLDER_ROOT", fRoot.path()}, {"FAKE_TOOL_RECORD", fRoot / "request.txt"}};
    }
    // Can be called again in the same test to restore a bundle that a run removed or changed; it
    // also puts kUserScript back, so a test with its own script must write that afterwards.
    void LayOutBundle() {
        std::filesystem::create_directories(fApp + "/Contents/MacOS");
        std::filesystem::create_directories(fApp + "/Contents/Resources");
        WriteFile(fApp + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.velto.test.Uninstaller</string>"
                  "<key>CFBundleExecutable</key><string>EngineDriver</string></dict></plist>\n");
        WriteFile(Executable("EngineDriver"), ReadFile(ENGINE_DRIVER), 0755);
        WriteFile(Executable("UninstallerHelper"), ReadFile(ENGINE_FAKE_TOOL), 0755);
        WriteFile(Executable("PruneMIDI"), "#!/bin/sh\necho PruneMIDI ran\n", 0755);
        WriteFile(Executable("PruneLoginItem"), "#!/bin/sh\necho PruneLoginItem ran\n", 0755);
        WriteFile(Resource("uninstall.ss"), "#!/bin/sh\n", 0755);
        WriteFile(Resource("usr_uninstall.ss"), kUserScript, 0755);
    }
    std::string Executable(const std::string &name) const { return fApp + "/Contents/MacOS/" + name; }
    std::string Resource(const std::string &name) const { return fApp + "/Contents/Resources/" + name; }
    // The account's home is an absolute path appended to the root: with root /tmp/x and home
    // /home/u this is /tmp/x/home/u/.local/share. It comes from the password database, so a test
    // that changes HOME for the child still looks in the same place.
    std::string ApplicationSupport() const { return fRoot.path() + HomeOfThisAccount() + "/.local/share"; }
    std::string TemporaryItems() const { return fRoot.path() + HomeOfThisAccount() + "/.cache/TemporaryItems"; }

    // Runs the driver from inside the bundle and parses what it prints. The prefix goes before the
    // driver's path, so another program can set up the surroundings and then start the driver with
    // its arguments unchanged.
    EngineRun RunEngine(int flags, std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(Executable("EngineDriver"));
        argv.push_back(std::to_string(flags));
        EngineRun run;
        run.outcome = RunProgram(argv, fEnvironment);
        const std::string &out = run.outcome.out;
        // The text must begin with "status="; the 7 skips those characters and atoi stops at the
        // line end, so "status=-47\nlog=..." gives -47.
        if (out.rfind("status=", 0) == 0) run.status = atoi(out.c_str() + 7);
        // The first "\nlog=" ends the status line. All that follows its 5 characters is the log,
        // line breaks included, so a later "log=" inside the log does no harm.
        size_t at = out.find("\nlog=");
        if (at != std::string::npos) run.log = out.substr(at + 5);
        return run;
    }
    // The tool rewrites this file on each run but nothing removes it between runs of one test, so
    // a test that reads it as proof that the tool ran must start without an old one.
    std::string Request() const { return ReadFile(fRoot / "request.txt"); }
    // The text with the per-user part's copy (a folder of a new name in the
    // temporary items) named COPY.
    std::string CopyNamed(std::string text) const {
        // The trailing dot is part of the prefix, and the 6 added below covers the random suffix:
        // ".../Cantor Uninstaller.Ab12Cd/Contents" becomes "COPY/Contents". This lets tests
        // compare whole logs although the folder's name differs from run to run.
        const std::string folder = TemporaryItems() + "/Cantor Uninstaller.";
        for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
            text.replace(at, folder.size() + 6, "COPY");
        return text;
    }
    // What a run left in the temporary items besides the run lock: a copy
    // of the per-user part must never stay.
    std::vector<std::string> LeftInTemporaryItems() const {
        std::vector<std::string> left;
        std::error_code ignored;
        // With the error code given, a folder that does not exist yields no entries instead of an
        // exception, so the result is then an empty list.
        for (const auto &entry : std::filesystem::directory_iterator(TemporaryItems(), ignored))
            if (entry.path().filename() != "Cantor Uninstaller.lock") left.push_back(entry.path().filename());
        return left;
    }
    static std::string Describe(const EngineRun &run) { return "--- stdout\n" + run.outcome.out + "\n--- stderr\n" + run.outcome.err; }

    // The bundle lies in a folder of its own, apart from the root under which the tests look for
    // the engine's folders.
    TempDir fRoot, fBundles;
    std::string fApp;
    // Handed to the child on each run; a change made by a test holds for all its later runs until
    // it is undone.
    std::map<std::string, std::string> fEnvironment;
};

// One combination of flags and helper programs present in the bundle, with the optional keys the
// request must then hold.
struct RequestCase {
    int flags;
    bool hasPruneMIDI, hasPruneLoginItem;
    bool expectMIDIKey, expectLoginItemKey;
};

TEST_F(EngineTest, RequestKeysAndUserScriptArgumentFollowTheFlagAndTheBundle) {
    // PruneMIDI needs both bit 0 of the flags and the program in the bundle, while PruneLoginItem
    // depends on the program alone. Flags 3 is binary 11, so bit 0 is set and the result is that
    // of flags 1.
    const RequestCase cases[] = {
        {0, true, true, false, true},   {1, true, true, true, true},   {0, false, true, false, true}, {1, false, true, false, true},
        {1, true, false, true, false},  {0, true, false, false, false}, {1, false, false, false, false},
        {3, true, true, true, true},  // only bit 0 counts
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + " PruneMIDI " + std::to_string(c.hasPruneMIDI) + " PruneLoginItem " +
                     std::to_string(c.hasPruneLoginItem));
        // Both programs are set anew for each case, because the case before may have removed one;
        // unlink on a file that is already gone just fails without effect.
        for (auto [name, present] : {std::pair<std::string, bool>{"PruneMIDI", c.hasPruneMIDI}, {"PruneLoginItem", c.hasPruneLoginItem}}) {
            if (present) WriteFile(Executable(name), "#!/bin/sh\n", 0755);
            else unlink(Executable(name).c_str());
        }
        EngineRun run = RunEngine(c.flags);
        ASSERT_EQ(run.status, 0) << Describe(run);
        // The tool writes the keys in the order the dictionary hands them out, so this comparison
        // depends on that order as well as on the contents. The paths are those in the bundle
        // itself, unlike the copy's path that the per-user script gets.
        std::string expected = "CommandPath=" + Resource("uninstall.ss") + "\n";
        if (c.expectMIDIKey) expected += "PruneMIDI=" + Executable("PruneMIDI") + "\n";
        if (c.expectLoginItemKey) expected += "PruneLoginItem=" + Executable("PruneLoginItem") + "\n";
        EXPECT_EQ(Request(), expected);
        // The per-user part gets the copy of PruneMIDI it runs from.
        std::string argument = c.expectMIDIKey ? "1 argument(s): COPY/Contents/MacOS/PruneMIDI" : "0 argument(s): ";
        EXPECT_EQ(CopyNamed(run.log), "root log\nuser script: " + argument + "\nuser script: to standard error\n");
        EXPECT_EQ(LeftInTemporaryItems(), std::vector<std::string>{});
    }
}

TEST_F(EngineTest, ToolCopyAndItsEmptyFolderAreRemoved) {
    EngineRun run = RunEngine(0);
    ASSERT_EQ(run.status, 0) << Describe(run);
    EXPECT_NE(run.outcome.err.find("waiting for SecurityAgent to exist\n"), std::string::npos) << run.outcome.err;
    // Only the folder made for the tool copy goes; the application-support folder above it must
    // stay.
    EXPECT_FALSE(std::filesystem::exists(ApplicationSupport() + "/Velto"));
    EXPECT_TRUE(std::filesystem::exists(ApplicationSupport()));
}

// The clean-up may remove the tool copy but must leave the folder when it holds anything else,
// here a file that was there before the run.
TEST_F(EngineTest, AFolderHoldingOtherFilesStays) {
    std::filesystem::create_directories(ApplicationSupport() + "/Velto");
    WriteFile(ApplicationSupport() + "/Velto/keep.txt", "mine");
    EngineRun run = RunEngine(0);
    ASSERT_EQ(run.status, 0) << Describe(run);
    EXPECT_FALSE(std::filesystem::exists(ApplicationSupport() + "/Velto/UninstallerHelper"));
    EXPECT_EQ(ReadFile(ApplicationSupport() + "/Velto/keep.txt"), "mine");
}

struct FailureCase {
    const char *what;
    std::map<std::string, std::string> environment;
    OSStatus status;
    std::string rootLog;  // what the tool's response logged
    bool userPart;        // whether the per-user part ran (once the root script has, or may have)
};

// The root script's status for items kept is an outcome, not a failure:
// its log and the per-user part's come back as after a success.
TEST_F(EngineTest, ItemsKeptComeBackWithTheWholeLog) {
    fEnvironment["FAKE_TOOL_RESULT"] = std::to_string(kUninstallerItemsKept);
    EngineRun run = RunEngine(0);
    EXPECT_EQ(run.status, kUninstallerItemsKept) << Describe(run);
    EXPECT_EQ(run.log, "root log\nuser script: 0 argument(s): \nuser script: to standard error\n");
    // An outcome that is no failure must not be printed as an error either, and the log above
    // starts without the failure text.
    EXPECT_EQ(run.outcome.err.find("Uninstaller error:"), std::string::npos) << run.outcome.err;
    EXPECT_FALSE(std::filesystem::exists(ApplicationSupport() + "/Velto"));
}

// A stop asked for during a step takes effect after it: before the root
// part nothing runs; during it, the per-user part is left out. The log says
// what was not done, and the tool copy goes all the same.
TEST_F(EngineTest, AStopTakesEffectAfterTheCurrentStep) {
    // These must match the engine's step texts exactly, since the driver compares the whole text
    // with ENGINE_STOP_AT. A step worded differently would never trigger the stop, and the run
    // would go on to the end.
    const std::string kPreparing = "Preparing the helper tool";
    const std::string kRoot = "Asking for the administrator password, then removing the installed files as root";
    const struct {
        std::string stopAt;
        bool rootRan;
        const char *notDone;
    } cases[] = {
        {kPreparing, false, "not done: anything; nothing was removed\n"},
        {kRoot, true, "not done: removing your own files (the pane, the login item); run the uninstaller again for them\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stopAt);
        // The file's existence is the evidence that the tool ran, so one from an earlier case must
        // not stay.
        unlink((fRoot / "request.txt").c_str());
        fEnvironment["ENGINE_STOP_AT"] = c.stopAt;
        EngineRun run = RunEngine(1);
        EXPECT_EQ(run.status, kUninstallerStopped) << Describe(run);
        // A stop is not reported as a failure, so no failure text comes first. For the second case
        // the log is "root log\n" followed by "Uninstaller: stopped at your request; not done:
        // removing your own files..." and the rest of that line.
        EXPECT_EQ(run.log, std::string(c.rootRan ? "root log\n" : "") + "Uninstaller: stopped at your request; " + c.notDone);
        EXPECT_EQ(std::filesystem::exists(fRoot / "request.txt"), c.rootRan);
        EXPECT_NE(run.outcome.err.find("progress=" + kPreparing + "\n"), std::string::npos) << run.outcome.err;
        EXPECT_EQ(run.outcome.err.find("progress=Removing your own files\n"), std::string::npos) << run.outcome.err;
        EXPECT_NE(run.outcome.err.find("progress=Cleaning up\n"), std::string::npos) << run.outcome.err;
        EXPECT_FALSE(std::filesystem::exists(ApplicationSupport() + "/Velto"));
        EXPECT_EQ(LeftInTemporaryItems(), std::vector<std::string>{});
    }
}

// Two uninstalls of one account at once: the second is told and does nothing.
TEST_F(EngineTest, ASecondRunWhileOneRunsIsRefused) {
    std::filesystem::create_directories(TemporaryItems());
    // The test plays the first uninstall by holding the lock itself. O_CLOEXEC keeps the
    // descriptor out of the programs it starts; an inherited one would share the lock and could
    // hold it beyond the close below.
    int held = open((TemporaryItems() + "/Cantor Uninstaller.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EngineRun busy = RunEngine(0);
    close(held);
    EXPECT_EQ(busy.status, fBsyErr) << Describe(busy);
    // The hexadecimal form is the status as an unsigned 32-bit number: -47 is 0x100000000 - 0x2f,
    // that is 0xffffffd1.
    EXPECT_EQ(busy.log, "Uninstaller failed with error -47 (0xffffffd1)");
    EXPECT_NE(busy.outcome.err.find("another uninstall of this account is running"), std::string::npos) << busy.outcome.err;
    EXPECT_FALSE(std::filesystem::exists(fRoot / "request.txt")) << "the tool was started";
    // The lock file may still exist here, but nobody holds a lock on it, and that alone decides
    // whether a run is refused.
    EXPECT_EQ(RunEngine(0).status, 0);
}

// Checks four things for each failure: the status, the whole log, a single error line on standard
// error, and that no tool copy or per-user copy stays.
TEST_F(EngineTest, FailuresGiveTheStatusTheFailureTextAndTheCleanUp) {
    // The exit codes for denied and cancelled come from the library's own conversion, so the
    // engine has to turn them back into the same errors. A killed tool leaves it open whether the
    // root script ran, so the per-user part still runs; after a refusal or a bad invocation it
    // does not.
    const FailureCase cases[] = {
        {"command result 5", {{"FAKE_TOOL_RESULT", "5"}}, 5, "root log\n", true},
        {"authorization denied", {{"FAKE_TOOL_EXIT", std::to_string(MoreSecErrorToHelperToolResult(kMoreSecAuthDeniedErr))}}, kMoreSecAuthDeniedErr,
         "", false},
        {"authorization cancelled", {{"FAKE_TOOL_EXIT", std::to_string(MoreSecErrorToHelperToolResult(kMoreSecUserCancelledErr))}},
         kMoreSecUserCancelledErr, "", false},
        {"tool dies", {{"FAKE_TOOL_EXIT", "kill"}}, kMoreSecToolFailedErr, "", true},
        {"tool refuses the invocation", {{"FAKE_TOOL_EXIT", "1"}}, kMoreSecBadInvocationErr, "", false},
        {"no authentication agent", {{"FAKE_TOOL_RESULT", "-60007"}, {"FAKE_TOOL_LOG", "UninstallerHelper: refused: no agent\n"}},
         errAuthorizationInteractionNotAllowed, "UninstallerHelper: refused: no agent\n", false},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> saved = fEnvironment;
        // insert does not replace keys that are already there; this works because the fixture sets
        // none of the cases' keys. The saved map is put back after the run so that one case's
        // settings do not reach the next.
        fEnvironment.insert(c.environment.begin(), c.environment.end());
        EngineRun run = RunEngine(1);
        fEnvironment = saved;
        EXPECT_EQ(run.status, c.status) << Describe(run);
        char text[64];
        snprintf(text, sizeof text, "Uninstaller failed with error %d (0x%08x)", (int)c.status, (unsigned)c.status);
        // After the failure text, what was done anyway: the per-user part
        // runs whatever became of the root part, unless the person was refused.
        std::string expected = text;
        // The line break after the failure text appears only if something follows. A denied
        // authorization gives the failure text alone, while command result 5 gives that text, a
        // line break, "root log" and the two lines of the user script.
        std::string after = c.rootLog;
        if (c.userPart) after += "user script: 1 argument(s): COPY/Contents/MacOS/PruneMIDI\nuser script: to standard error\n";
        if (!after.empty()) expected += "\n" + after;
        EXPECT_EQ(CopyNamed(run.log), expected);
        char print[64];
        // Widened to long before printing, so a negative status shows with the sign extended to 16
        // digits here, where the log's text has 8.
        snprintf(print, sizeof print, "Uninstaller error:%ld (%lX) line:", (long)c.status, (unsigned long)(long)c.status);
        EXPECT_EQ(Count(run.outcome.err, print), 1u) << run.outcome.err;
        EXPECT_NE(run.outcome.err.find("function:UninstallerEngine\n"), std::string::npos) << run.outcome.err;
        EXPECT_FALSE(std::filesystem::exists(ApplicationSupport() + "/Velto"));
        EXPECT_EQ(LeftInTemporaryItems(), std::vector<std::string>{});
    }
}

// Whatever goes wrong in the per-user script, the status stays that of the root part and the log
// holds the root log alone.
TEST_F(EngineTest, UserScriptThatCannotHelpStillEndsWithTheRootLog) {
    // The first script's printf turns the octal escapes into bytes 0xff and 0xfe, which cannot
    // occur in UTF-8, and its output is then missing from the log. The second exits with 3, which
    // does not reach the status. The last two cannot be started, so "never" must not show up.
    struct Case {
        const char *what;
        std::string script;
        mode_t mode;
    } cases[] = {
        {"invalid UTF-8", "#!/bin/sh\nprintf 'bad \\377\\376 bytes\\n'\n", 0755},
        {"no output", "#!/bin/sh\nexit 3\n", 0755},
        {"not executable", "#!/bin/sh\necho never\n", 0644},
        {"no interpreter", "#!/nonexistent/sh\necho never\n", 0755},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Resource("usr_uninstall.ss"), c.script, c.mode);
        EngineRun run = RunEngine(0);
        EXPECT_EQ(run.status, 0) << Describe(run);
        EXPECT_EQ(run.log, "root log\n");
        EXPECT_FALSE(std::filesystem::exists(ApplicationSupport() + "/Velto"));
    }
    // A bundle without a per-user script is accepted, unlike one without uninstall.ss, which ends
    // the engine with an error.
    unlink(Resource("usr_uninstall.ss").c_str());
    EngineRun run = RunEngine(0);
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.log, "root log\n");
}

TEST_F(EngineTest, AResponseWithoutALogStillGivesAStatusAndTheUserLog) {
    fEnvironment["FAKE_TOOL_LOG"] = "-";
    EngineRun run = RunEngine(0);
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.log, "user script: 0 argument(s): \nuser script: to standard error\n");
    EXPECT_NE(run.outcome.err.find("holds no log"), std::string::npos) << run.outcome.err;
}

TEST_F(EngineTest, ABundleWithoutTheToolOrTheScriptFailsWithNothingLeftBehind) {
    struct Case {
        std::string missing, message;
    } cases[] = {
        {Executable("UninstallerHelper"), "Uninstaller: the application bundle holds no helper tool UninstallerHelper\n"},
        {Resource("uninstall.ss"), "Uninstaller: the application bundle holds no uninstall script uninstall.ss\n"},
    };
    for (const auto &[missing, message] : cases) {
        SCOPED_TRACE(missing);
        // The file is put back right after the run, so that in the next case only one file is
        // missing.
        std::string saved = ReadFile(missing);
        unlink(missing.c_str());
        EngineRun run = RunEngine(0);
        WriteFile(missing, saved, 0755);
        EXPECT_EQ(run.status, -4960) << Describe(run);
        // -4960 is 0xffffeca0 in 32 bits; the error line below prints the same number as a 64-bit
        // long, hence its longer run of F.
        EXPECT_EQ(run.log, "Uninstaller failed with error -4960 (0xffffeca0)");
        EXPECT_NE(run.outcome.err.find("Uninstaller error:-4960 (FFFFFFFFFFFFECA0) line:"), std::string::npos) << run.outcome.err;
        EXPECT_NE(run.outcome.err.find(message), std::string::npos) << run.outcome.err;
        EXPECT_EQ(Request(), "");  // the tool never ran
        EXPECT_FALSE(std::filesystem::exists(ApplicationSupport() + "/Velto"));
    }
}

// A root part that removes the uninstaller's bundle, as the hand-over to
// the package manager does: the per-user part runs from the copy made before
// the root part, in a folder only this account can enter, gone afterwards.
TEST_F(EngineTest, ThePerUserPartRunsFromAPrivateCopyMadeBeforeTheRootPart) {
    // The script reports on the place it runs from: two levels above Contents/Resources is the
    // copy's top folder, whose mode and owner it prints. bundle-path.txt must name the original
    // bundle, and the listing shows that only the two Prune programs were copied, not the driver
    // or the helper tool.
    WriteFile(Resource("usr_uninstall.ss"),
              "#!/bin/sh\n"
              "here=$(cd \"$(dirname \"$0\")\" && pwd -P)\n"
              "echo \"from $here, mode $(stat -c '%a %u' \"$here/../..\"), bundle $(cat \"$here/bundle-path.txt\")\"\n"
              "ls \"$here/../MacOS\"\n"
              "echo \"argument $*\"\n",
              0755);
    fEnvironment["FAKE_TOOL_REMOVE"] = fApp;
    EngineRun run = RunEngine(kUninstallerPruneMIDI);
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_FALSE(std::filesystem::exists(fApp));
    EXPECT_EQ(CopyNamed(run.log), "root log\nfrom COPY/Contents/Resources, mode 700 " + std::to_string(getuid()) + ", bundle " + fApp +
                                      "\nPruneLoginItem\nPruneMIDI\nargument COPY/Contents/MacOS/PruneMIDI\n");
    EXPECT_EQ(LeftInTemporaryItems(), std::vector<std::string>{});
}

// The per-user script of the bundle with the real PruneLoginItem, through
// the engine and through the command line's --yes, the root part removing
// the bundle or leaving it: the pane and the login item go either way, and
// the log says what became of the uninstaller.
TEST_F(EngineTest, TheUserScriptRemovesItsItemsWhateverTheRootPartDidWithTheBundle) {
    const std::string home = fRoot / "home";
    // Both variables point into the test's root, so the real script and the real PruneLoginItem
    // work on the items laid out below and not on those of the account running the tests.
    fEnvironment["HOME"] = home;
    fEnvironment["XDG_DATA_HOME"] = home + "/.local/share";
    const std::string pane = home + "/.local/share/cantor/PreferencePanes/CantorPane.prefPane";
    const std::string loginItem = home + "/.config/autostart/cantor.desktop";
    const struct {
        bool removeBundle, commandLine;
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.removeBundle ? "bundle removed" : "bundle kept") + (c.commandLine ? ", --yes" : ", engine"));
        // Must come first in the loop: the case before may have removed the bundle, and this call
        // would overwrite the real script and the real PruneLoginItem if they were written
        // earlier.
        LayOutBundle();
        WriteFile(Resource("usr_uninstall.ss"), ReadFile(USER_UNINSTALL_SCRIPT), 0755);
        WriteFile(Executable("PruneLoginItem"), ReadFile(PRUNE_LOGIN_ITEM), 0755);
        // The pane and the login item are made again because a successful run has removed them.
        std::filesystem::create_directories(pane + "/Contents");
        std::filesystem::create_directories(home + "/.config/autostart");
        WriteFile(loginItem, "[Desktop Entry]\n");
        // The environment outlives the case, so a case that keeps the bundle has to take the
        // setting out again.
        if (c.removeBundle) fEnvironment["FAKE_TOOL_REMOVE"] = fApp;
        else fEnvironment.erase("FAKE_TOOL_REMOVE");

        int status;
        std::string log, described;
        if (c.commandLine) {
            // In this form the driver prints no "status=" line: the status is the process's exit
            // status, and the whole of standard output is taken as the log.
            Outcome run = RunProgram({Executable("EngineDriver"), "--yes", "--remove-midi"}, fEnvironment);
            status = run.exitStatus;
            log = run.out;
            described = "--- stdout\n" + run.out + "\n--- stderr\n" + run.err;
            EXPECT_NE(run.err.find("Uninstaller: Removing your own files...\n"), std::string::npos) << described;
            const std::string told = "The Cantor software has been removed. Restart the computer to finish.\n";
            // Compares the end of the output with the closing message. The min keeps the start
            // within range: an output shorter than the message is compared from position 0 and
            // fails as a mismatch instead of throwing.
            EXPECT_EQ(log.substr(log.size() - std::min(log.size(), told.size())), told) << described;
        } else {
            EngineRun run = RunEngine(kUninstallerPruneMIDI);
            status = run.status;
            log = run.log;
            described = Describe(run);
        }
        EXPECT_EQ(status, 0) << described;
        EXPECT_EQ(std::filesystem::exists(fApp), !c.removeBundle);
        EXPECT_FALSE(std::filesystem::exists(pane));
        EXPECT_FALSE(std::filesystem::exists(home + "/.local/share/cantor"));
        EXPECT_FALSE(std::filesystem::exists(loginItem));
        // The text for a kept bundle stops at the semicolon, because the line goes on after it and
        // only this much is checked.
        const std::string bundleLine = c.removeBundle ? "The uninstaller itself has been removed with the rest (" + fApp + ").\n"
                                                      : "The uninstaller itself stays at " + fApp + ";";
        // Looks for each line anywhere in the log, without regard to order. "PruneMIDI ran" comes
        // from the bundle's small PruneMIDI script, so it shows that both the engine's flag and
        // --remove-midi led to that program being run.
        for (const std::string &line : {"removed " + pane + "\n", "PruneLoginItem: removed " + loginItem + "\n", std::string("PruneMIDI ran\n"),
                                        bundleLine, std::string("usr_uninstall.ss: done\n")})
            EXPECT_NE(log.find(line), std::string::npos) << line << described;
        EXPECT_EQ(LeftInTemporaryItems(), std::vector<std::string>{});
    }
}

// A run that was killed leaves its copy; the next run removes it, and
// only what has the copy's form.
TEST_F(EngineTest, ACopyThatAKilledRunLeftIsRemovedByTheNextRun) {
    // Six characters after the dot give this folder the form of a copy. "Cantor Uninstaller.notes"
    // below shares the prefix but has five, so it must survive the clean-up.
    const std::string left = TemporaryItems() + "/Cantor Uninstaller.Ab12Cd";
    std::filesystem::create_directories(left + "/Contents/Resources");
    WriteFile(left + "/Contents/Resources/usr_uninstall.ss", kUserScript, 0700);
    WriteFile(TemporaryItems() + "/Cantor Uninstaller.notes", "mine");
    EngineRun run = RunEngine(0);
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_NE(run.outcome.err.find("removing the copy of the per-user part an earlier run left at " + left + "\n"), std::string::npos)
        << run.outcome.err;
    EXPECT_EQ(LeftInTemporaryItems(), std::vector<std::string>{"Cantor Uninstaller.notes"});
}

// A per-user part that cannot be copied stops the uninstall before the root
// part: nothing is removed and nothing stays behind.
TEST_F(EngineTest, APerUserPartThatCannotBeCopiedEndsTheEngineBeforeTheRootPart) {
    unlink(Resource("usr_uninstall.ss").c_str());
    // A FIFO exists but is no regular file, so it counts neither as a missing script, which would
    // be accepted, nor as one that can be copied. Unlike a file without read permission, it also
    // works when the tests run as root.
    ASSERT_EQ(mkfifo(Resource("usr_uninstall.ss").c_str(), 0755), 0);
    EngineRun run = RunEngine(0);
    EXPECT_EQ(run.status, EINVAL) << Describe(run);
    EXPECT_EQ(run.log, "Uninstaller failed with error 22 (0x00000016)");
    EXPECT_NE(run.outcome.err.find("the per-user part could not be copied to the temporary items (Invalid argument); nothing was removed"),
              std::string::npos)
        << run.outcome.err;
    EXPECT_EQ(Request(), "");  // the tool never ran
    EXPECT_FALSE(std::filesystem::exists(ApplicationSupport() + "/Velto"));
    EXPECT_EQ(LeftInTemporaryItems(), std::vector<std::string>{});
}

// The user's application-support folder on a volume that cannot hold a
// set-user-ID tool: the copy goes to the temporary items instead.
class UnsuitableFolderTest : public EngineTest {
protected:
    void SetUp() override {
        // This override hides the base class's SetUp, so the bundle and the environment exist only
        // if it is called here.
        EngineTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "mounting a nosuid volume needs root";
        // Both folders must exist beforehand, since they serve as mount points.
        std::filesystem::create_directories(ApplicationSupport());
        std::filesystem::create_directories(TemporaryItems());
        // Being root is not always enough, for instance in a container, so a trial run decides. A
        // skip in SetUp keeps the test body from running.
        if (RunProgram({"/usr/bin/unshare", "-m", "/bin/true"}).exitStatus != 0) GTEST_SKIP() << "no private mount namespace on this machine";
    }
    // The engine in a private mount namespace with these folders mounted nosuid.
    EngineRun RunOnNosuid(const std::vector<std::string> &folders) {
        // Making the mounts private first keeps the new ones from spreading to the rest of the
        // machine; they vanish with the namespace when its last process ends.
        std::string mounts = "mount --make-rprivate / && ";
        for (const std::string &folder : folders) mounts += "mount -t tmpfs -o nosuid none '" + folder + "' && ";
        // After -c and its script, sh takes the next argument as $0 and the rest as "$@", so the
        // driver's path and the flags 0 that RunEngine appends become the command for exec. If a
        // mount fails, the && chain stops before the driver and the status stays at 99999.
        return RunEngine(0, {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mounts + "exec \"$0\" \"$@\""});
    }
};

TEST_F(UnsuitableFolderTest, TheRetryInTheTemporaryItemsIsPrintedOnce) {
    EngineRun run = RunOnNosuid({ApplicationSupport()});
    EXPECT_EQ(run.status, 0) << Describe(run);
    // The total count of one shows that the failure in the first folder is the only error printed,
    // so the retry succeeded. 5370 is 0x14fa, the same number in both forms.
    EXPECT_EQ(Count(run.outcome.err, "Uninstaller error:"), 1u) << run.outcome.err;
    EXPECT_EQ(Count(run.outcome.err, "Uninstaller error:5370 (14FA) line:"), 1u) << run.outcome.err;
    EXPECT_EQ(run.log, "root log\nuser script: 0 argument(s): \nuser script: to standard error\n");
    EXPECT_TRUE(std::filesystem::exists(TemporaryItems()));
    EXPECT_FALSE(std::filesystem::exists(TemporaryItems() + "/Velto"));
}

TEST_F(UnsuitableFolderTest, AFailedRetryIsPrintedAgainAndEndsTheEngine) {
    EngineRun run = RunOnNosuid({ApplicationSupport(), TemporaryItems()});
    EXPECT_EQ(run.status, kMoreSecUnsuitableFolderErr) << Describe(run);
    // One line for each folder tried: the second comes from the failed retry in the temporary
    // items.
    EXPECT_EQ(Count(run.outcome.err, "Uninstaller error:5370 (14FA) line:"), 2u) << run.outcome.err;
    EXPECT_EQ(run.log, "Uninstaller failed with error 5370 (0x000014fa)");
    // The record lies outside the mounted folders, so it would be visible here if the tool had
    // been started.
    EXPECT_EQ(Request(), "");
}

}  // namespace
