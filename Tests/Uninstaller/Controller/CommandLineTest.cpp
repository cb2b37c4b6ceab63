// The uninstaller from a terminal: each outcome of the engine as output and
// exit status, bad usage, and the real program's help and listing.
#include "UninstallerCommandLine.h"

#include <MoreSecurity.h>
#include <ProgramRun.h>
#include <UninstallerEngine.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace {

// Runs UninstallerCommandLine against a scripted engine and in-memory streams, then compares its
// exit status and both texts with what each case expects. The fake engine and the tests talk
// through two globals: a test sets sStatus before a run and reads sFlags after it. RunCommandLine
// resets sFlags but not sStatus, so a test that needs another status must set it itself. The last
// test starts the real executable instead, with no fake in between.
OSStatus sStatus = 0;
int sFlags = -1;
OSStatus FakeEngine(CFStringRef *outLog, int flags) {
    sFlags = flags;
    UninstallerEngineReportProgress(CFSTR("Removing your own files"));
    *outLog = CFSTR("removed /p/a\nkept /p/b: it belongs to the package x");
    return sStatus;
}

struct Outcome {
    int exitStatus;
    std::string out, err;
};

// Puts a program name in front of args, since argv[0] is not an option, and hands the command line
// two memory streams whose contents become the outcome.
Outcome RunCommandLine(std::vector<std::string> args) {
    args.insert(args.begin(), "Uninstaller");
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so args must not grow or change after this loop;
    // that is why the name is inserted first.
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char *outText = nullptr, *errText = nullptr;
    size_t outSize = 0, errSize = 0;
    FILE *out = open_memstream(&outText, &outSize), *err = open_memstream(&errText, &errSize);
    // The tests expect flags of 0 or kUninstallerPruneMIDI from a run, so -1 afterwards means that
    // the engine was not called.
    sFlags = -1;
    Outcome run;
    run.exitStatus = UninstallerCommandLine((int)args.size(), argv.data(), FakeEngine, out, err);
    // A memory stream brings its text pointer and size up to date only on a flush or close, so
    // both are closed before the texts are read.
    fclose(out);
    fclose(err);
    run.out = outText;
    run.err = errText;
    // The buffers of open_memstream belong to the caller, who frees them once the stream is
    // closed.
    free(outText);
    free(errText);
    return run;
}

TEST(CommandLineTest, EachOutcomeHasItsExitStatusAndSaysWhatHappened) {
    const struct {
        OSStatus status;
        int exitStatus;
        const char *says;  // in the output (exit 0 and 3) or the errors (1)
    } cases[] = {
        {0, 0, "The Cantor software has been removed."},
        {kUninstallerItemsKept, 3, "except for the items the log names as kept"},
        {5, 1, "the uninstall failed (error 5)"},
        {kMoreSecUserCancelledErr, 1, "cancelled; nothing was removed"},
        {kMoreSecAuthDeniedErr, 1, "refused; nothing was removed"},
        {errAuthorizationInteractionNotAllowed, 1, "pkttyagent"},
        {errAuthorizationInternal, 1, "(polkit) did not answer"},
        {fBsyErr, 1, "another uninstall is already running"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        sStatus = c.status;
        Outcome run = RunCommandLine({"--yes"});
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(sFlags, 0);
        // The log comes first, whole, whatever the outcome.
        EXPECT_EQ(run.out.rfind("removed /p/a\nkept /p/b: it belongs to the package x\n", 0), 0u) << run.out;
        EXPECT_NE((c.exitStatus == 1 ? run.err : run.out).find(c.says), std::string::npos) << run.out << run.err;
        // The steps go to the errors while the run lasts.
        EXPECT_EQ(run.err.rfind("Uninstaller: Removing your own files...\n", 0), 0u) << run.err;
    }
    // The loop above leaves the status of its last case, fBsyErr, behind.
    sStatus = 0;
    RunCommandLine({"--yes", "--remove-midi"});
    EXPECT_EQ(sFlags, kUninstallerPruneMIDI);
}

TEST(CommandLineTest, BadUsageIsRefusedWithStatus2AndRunsNothing) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--yes", "--list"}, {"--remove-midi"}, {"--list", "--remove-midi"}, {"--yes", "extra"}}) {
        SCOPED_TRACE(args[0]);
        Outcome run = RunCommandLine(args);
        EXPECT_EQ(run.exitStatus, 2);
        // Still the -1 that RunCommandLine set before the call.
        EXPECT_EQ(sFlags, -1) << "the engine ran";
        EXPECT_NE(run.err.find("usage: Uninstaller"), std::string::npos) << run.err;
    }
}

// The real program: no window opens for the command line (no display here).
TEST(CommandLineTest, TheProgramHelpsAndListsWithoutItsWindow) {
    // Nothing serves display :9999, so a program that started Qt's xcb platform would abort there;
    // exit status 0 shows that it answered before that.
    TestSupport::ProgramOutcome help = TestSupport::RunProgram({UNINSTALLER_EXECUTABLE, "--help"}, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":9999"}});
    EXPECT_EQ(help.exitStatus, 0) << help.err;
    EXPECT_NE(help.out.find("--list, --dry-run"), std::string::npos) << help.out;
    TestSupport::ProgramOutcome list = TestSupport::RunProgram({UNINSTALLER_EXECUTABLE, "--dry-run"}, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":9999"}});
    EXPECT_EQ(list.exitStatus, 0) << list.err;
    EXPECT_NE(list.out.find("uninstall.ss: would remove "), std::string::npos) << list.out;
}

}  // namespace
