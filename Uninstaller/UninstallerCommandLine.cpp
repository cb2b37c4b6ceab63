/*
 * Runs the uninstaller from a terminal. One function tells the caller whether the arguments ask
 * for this, and the other parses them and demands exactly one of listing and uninstalling. A
 * listing runs the bundle's script in a child process and reduces its result to success or
 * failure. An uninstall calls the engine the caller passes in, printing steps to err as they come
 * and the log to out afterwards, then maps the engine's status to an exit status.
 */
#include "UninstallerCommandLine.h"

#include <Foundation/NSAutoreleasePool.h>
#include <MoreSecurity.h>
#include <UninstallerEngine.h>

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr const char *kUsage =
    "usage: Uninstaller [--list | --dry-run | --yes [--remove-midi] | --help]\n"
    "Removes the Cantor software. Without options it opens its window.\n"
    "  --list, --dry-run  print what an uninstall would remove, keep (and why) or find\n"
    "                     already gone; changes nothing and asks for no password\n"
    "  --yes              uninstall without the window, through the same helper tool and\n"
    "                     the administrator password prompt of polkit (pkexec), and print\n"
    "                     the log\n"
    "  --remove-midi      with --yes: also remove the Cantor's MIDI devices\n"
    "  --help             print this text\n"
    "Exit status: 0 removed, 1 failed, 2 bad usage, 3 removed with some items kept.\n";

// Null text and a failed conversion both give an empty string. The buffer is sized for the longest
// possible encoding plus the terminator.
std::string ToUTF8(CFStringRef text) {
    if (!text) return std::string();
    CFIndex length = CFStringGetLength(text);
    CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer((size_t)size);
    if (!CFStringGetCString(text, buffer.data(), size, kCFStringEncodingUTF8)) return std::string();
    return buffer.data();
}

// The bundle's uninstall script, run with --list as this account.
int List(FILE *out, FILE *err) {
    CFURLRef url = CFBundleCopyResourceURL(CFBundleGetMainBundle(), CFSTR("uninstall.ss"), CFSTR(""), nullptr);
    char script[PATH_MAX];
    // False for a missing script and also for a path that does not fit the buffer.
    bool found = url && CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8 *>(script), sizeof script);
    if (url) CFRelease(url);
    if (!found) {
        fprintf(err, "Uninstaller: the bundle holds no uninstall.ss\n");
        return kUninstallerExitFailed;
    }
    // The child writes straight to the descriptor, so text still buffered here would otherwise
    // come out after the listing.
    fflush(out);
    pid_t child = fork();
    if (child == 0) {
        // The script inherits its standard output, so out must have a real descriptor behind it.
        // Its standard error is left as it is and does not follow err.
        if (fileno(out) != STDOUT_FILENO) dup2(fileno(out), STDOUT_FILENO);
        execl(script, script, "--list", (char *)nullptr);
        // Reached only when execl fails. _exit leaves alone the exit handlers and stdio buffers
        // copied from the parent, and 127 makes the parent report a failure.
        _exit(127);
    }
    int status = 0;
    // Waits again when a signal interrupts the call. After a failed fork child is -1, which
    // waitpid would take as any child, so the loop is skipped.
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(err, "Uninstaller: the listing failed\n");
        return kUninstallerExitFailed;
    }
    return kUninstallerExitRemoved;
}

// Where the steps of a run go while it runs (the log comes at its end).
FILE *sSteps = nullptr;
// The callback gets nothing but the step, so the stream comes from sSteps, which must be set
// before the callback is installed. The flush shows a step as it starts even if the stream is
// buffered.
void PrintStep(CFStringRef step) {
    fprintf(sSteps, "Uninstaller: %s...\n", ToUTF8(step).c_str());
    fflush(sSteps);
}

int RunAndReport(UninstallerEngineProc engine, int flags, FILE *out, FILE *err) {
    CFStringRef log = nullptr;
    sSteps = err;
    UninstallerEngineSetProgress(PrintStep);
    OSStatus status = engine(&log, flags);
    UninstallerEngineSetProgress(nullptr);
    // Printed whatever the status, since a failed run may have removed items already and the
    // message for other errors points to the log.
    fputs(ToUTF8(log).c_str(), out);
    // Gives a log without a final newline one, so that the closing message starts on its own line.
    if (log && CFStringGetLength(log) > 0 && ToUTF8(log).back() != '\n') fputc('\n', out);
    switch (status) {
    // Complete and partial removal return from their cases; the others break and share the failure
    // status at the end.
    case noErr:
        fprintf(out, "The Cantor software has been removed. Restart the computer to finish.\n");
        return kUninstallerExitRemoved;
    case kUninstallerItemsKept:
        fprintf(out, "The Cantor software has been removed, except for the items the log names as kept.\n");
        return kUninstallerExitItemsKept;
    case kMoreSecUserCancelledErr:
        fprintf(err, "Uninstaller: cancelled; nothing was removed\n");
        break;
    case kMoreSecAuthDeniedErr:
        fprintf(err, "Uninstaller: the administrator authentication was refused; nothing was removed\n");
        break;
    case errAuthorizationInteractionNotAllowed:
        fprintf(err, "Uninstaller: no authentication agent could ask for the password; nothing was removed.\n"
                     "Run it from a desktop session, or start pkttyagent in this terminal first:\n"
                     "  pkttyagent --fallback &\n");
        break;
    case errAuthorizationInternal:
        fprintf(err, "Uninstaller: the authorization service (polkit) did not answer; nothing was removed\n");
        break;
    case fBsyErr:
        fprintf(err, "Uninstaller: another uninstall is already running; nothing was removed\n");
        break;
    default:
        fprintf(err, "Uninstaller: the uninstall failed (error %d); the log above says what was removed before\n", (int)status);
        break;
    }
    return kUninstallerExitFailed;
}

// The engine autoreleases what it makes, the log too: a pool for the run.
int Uninstall(UninstallerEngineProc engine, int flags, FILE *out, FILE *err) {
    // The log must be printed before the pool goes, which is why RunAndReport does all the
    // printing and only a plain int outlives the release.
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    int exitStatus = RunAndReport(engine, flags, out, err);
    pool->release();
    return exitStatus;
}

}  // namespace

bool UninstallerWantsCommandLine(int argc, char *argv[]) {
    for (int i = 1; i < argc; ++i) {
        // Toolkit options (-platform, -style ...) are the window's.
        if (strncmp(argv[i], "--", 2) == 0) return true;
    }
    return false;
}

int UninstallerCommandLine(int argc, char *argv[], UninstallerEngineProc engine, FILE *out, FILE *err) {
    bool list = false, yes = false, help = false, midi = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--list" || arg == "--dry-run") {
            list = true;
        } else if (arg == "--yes") {
            yes = true;
        } else if (arg == "--remove-midi") {
            midi = true;
        } else if (arg == "--help") {
            help = true;
        } else {
            fprintf(err, "Uninstaller: unknown option %s\n%s", arg.c_str(), kUsage);
            return kUninstallerExitUsage;
        }
    }
    // Help wins over a contradictory choice such as "--list --yes", but not over an unknown
    // option, which has already returned from the loop.
    if (help) {
        fputs(kUsage, out);
        return kUninstallerExitRemoved;
    }
    // The bools add up as integers: 0 means neither was given, 2 both. "--list --dry-run" sets one
    // flag twice and still counts as 1.
    if (list + yes != 1 || (midi && !yes)) {
        fputs(kUsage, err);
        return kUninstallerExitUsage;
    }
    return list ? List(out, err) : Uninstall(engine, midi ? kUninstallerPruneMIDI : 0, out, err);
}
