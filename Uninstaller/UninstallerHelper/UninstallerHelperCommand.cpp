#include "UninstallerHelperCommand.h"

#include <MoreCFQ.h>
#include <MoreUNIX.h>
#include <UninstallerEngine.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <syslog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A missing value or one of another type becomes the empty string, which equals none of the
// installed paths, so the path comparisons refuse it without a type check of their own.
std::string StringValue(CFTypeRef value) {
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::string();
    return CFStringToStdString((CFStringRef)value);
}

// Writes the reason to standard error and into the response, then returns the given status, so
// that a caller can refuse in one return statement. If no string can be made, the response is left
// untouched.
OSStatus Refuse(const std::string &why, OSStatus status, CFDictionaryRef *response) {
    std::string text = "UninstallerHelper: refused: " + why + "\n";
    fputs(text.c_str(), stderr);
    CFStringRef log = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    if (log) {
        const void *keys[] = {kUninstallLogKey};
        const void *values[] = {log};
        *response = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks);
        // The dictionary holds its own reference to the log; only the one from the create call is
        // given up here.
        CFRelease(log);
    }
    return status;
}

// Runs the script fully as root with a clean environment; its standard
// output and error become the log.
OSStatus RunScript(const std::string &script, const std::string &pruneMIDI, const std::string &pruneLoginItem, std::string &log,
                   int &exitStatus) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return errno;
    std::vector<std::string> envStrings = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8"};
    if (!pruneMIDI.empty()) envStrings.push_back("PRUNE_MIDI=" + pruneMIDI);
    if (!pruneLoginItem.empty()) envStrings.push_back("PRUNE_LOGIN_ITEM=" + pruneLoginItem);
    std::vector<char *> env;
    for (std::string &var : envStrings) env.push_back(var.data());
    env.push_back(nullptr);
    std::string program = script;
    char *argv[] = {program.data(), nullptr};

    OSStatus err = MoreSecSetPrivilegedEUID();
    if (err != 0) {
        close(output[0]);
        close(output[1]);
        return err;
    }
    const pid_t tool = getpid();
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) _exit(126);
        // The script ends with the tool: it dies when the tool does, in a
        // group of its own, and with default signal actions, so a step that
        // writes to the log of a tool that is gone ends too.
        if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != tool) _exit(126);
        struct sigaction standard = {};
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(output[1], STDOUT_FILENO) < 0 || dup2(output[1], STDERR_FILENO) < 0)
            _exit(126);
        close_range(3, ~0U, 0);
        // The tool's own tight limits are not meant for the script.
        for (int resource : {RLIMIT_DATA, RLIMIT_STACK, RLIMIT_NOFILE, RLIMIT_NPROC}) {
            struct rlimit limits;
            if (getrlimit(resource, &limits) == 0) {
                limits.rlim_cur = limits.rlim_max;
                setrlimit(resource, &limits);
            }
        }
        umask(022);
        if (chdir("/") != 0) _exit(126);
        execve(argv[0], argv, env.data());
        _exit(127);
    }
    int forkErr = child < 0 ? errno : 0;
    OSStatus lowered = MoreSecTemporarilySetNonPrivilegedEUID();
    close(output[1]);
    if (child < 0 || lowered != 0) {
        close(output[0]);
        return forkErr ? forkErr : lowered;
    }
    char buffer[4096];
    bool truncated = false;
    while (true) {
        ssize_t got = read(output[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size_t room = log.size() < kUninstallLogLimit ? kUninstallLogLimit - log.size() : 0;
        if ((size_t)got > room) truncated = true;
        log.append(buffer, (size_t)got < room ? (size_t)got : room);
    }
    close(output[0]);
    if (truncated) log += "\n[log truncated]\n";
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

}  // namespace

std::string UninstallerHelperLogPath(void) {
    std::string bundle = kUninstallerHelperLocations.uninstallScript;
    for (int up = 0; up < 3; ++up) bundle.erase(bundle.rfind('/'));  // uninstall.ss, Resources, Contents
    return bundle.substr(0, bundle.rfind('/')) + "/Cantor Uninstaller.log";
}

std::string UninstallerHelperLockPath(void) {
    // Named after the installed script, so each installed copy has its own.
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : std::string(kUninstallerHelperLocations.uninstallScript)) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char path[64];
    snprintf(path, sizeof path, "/run/cantor-uninstall-%016llx.lock", (unsigned long long)hash);
    return path;
}

namespace {

// Where people look for it: one journal entry per run with the script's
// counts, and the whole root log beside the uninstaller's bundle (in root's
// folders, which the script's checks found root's alone).
void KeepLog(const std::string &log, OSStatus result) {
    size_t counts = log.rfind("uninstall.ss: done: ");
    std::string summary = counts == std::string::npos ? "no counts" : log.substr(counts + 20, log.find('\n', counts) - counts - 20);
    openlog("cantor-uninstall", LOG_PID, LOG_AUTHPRIV);
    syslog(result == 0 || result == kUninstallerItemsKept ? LOG_NOTICE : LOG_ERR, "uninstall for uid %u: %s (result %d)",
           (unsigned)MoreSecCallerUID(), summary.c_str(), (int)result);
    closelog();
    if (MoreSecSetPrivilegedEUID() != 0) return;
    int fd = open(UninstallerHelperLogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // For everyone to read (the tool's own file-creation mask is 077).
        if (fchmod(fd, 0644) != 0 || MoreUNIXWrite(fd, log.data(), log.size(), nullptr) != 0) fprintf(stderr, "UninstallerHelper: the log file was not written whole\n");
        close(fd);
    }
    OSStatus lowered = MoreSecTemporarilySetNonPrivilegedEUID();
    if (lowered != 0) abort();
}

// One root script at a time on this machine, whoever asked: a lock in /run,
// where only root creates files, so no account can take it first. A second
// request waits for the first script to end (each person's uninstaller
// refuses a second run of its own). Answers the open lock, or -1 with the status.
int TakeUninstallLock(OSStatus &err) {
    err = MoreSecSetPrivilegedEUID();
    int fd = -1;
    if (err == 0) {
        fd = open(UninstallerHelperLockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        err = fd < 0 ? errno : 0;
        while (err == 0 && flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    OSStatus lowered = MoreSecTemporarilySetNonPrivilegedEUID();
    if (err == 0 && lowered != 0) {
        err = lowered;
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

OSStatus UninstallerHelperCommand(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *response) {
    const UninstallerHelperLocations &installed = kUninstallerHelperLocations;

    // The request may name only the installed files, nothing else.
    CFIndex count = CFDictionaryGetCount(request);
    std::vector<const void *> keys((size_t)count);
    CFDictionaryGetKeysAndValues(request, keys.data(), nullptr);
    for (const void *key : keys) {
        if (!CFEqual(key, kCommandPathKey) && !CFEqual(key, kPruneMIDIKey) && !CFEqual(key, kPruneLoginItemKey)) {
            return Refuse("the request holds a key the tool does not know: " + StringValue(key), paramErr, response);
        }
    }
    std::string commandPath = StringValue(CFDictionaryGetValue(request, kCommandPathKey));
    if (commandPath != installed.uninstallScript) {
        return Refuse("CommandPath \"" + commandPath + "\" is not the installed uninstall script " + installed.uninstallScript,
                      paramErr, response);
    }
    std::string pruneMIDI, pruneLoginItem;
    if (CFDictionaryContainsKey(request, kPruneMIDIKey)) {
        pruneMIDI = StringValue(CFDictionaryGetValue(request, kPruneMIDIKey));
        if (pruneMIDI != installed.pruneMIDI) return Refuse("PruneMIDI is not the installed PruneMIDI", paramErr, response);
    }
    if (CFDictionaryContainsKey(request, kPruneLoginItemKey)) {
        pruneLoginItem = StringValue(CFDictionaryGetValue(request, kPruneLoginItemKey));
        if (pruneLoginItem != installed.pruneLoginItem) {
            return Refuse("PruneLoginItem is not the installed PruneLoginItem", paramErr, response);
        }
    }

    // Nothing happens as root before the requester proves the right.
    AuthorizationItem right = {kUninstallerHelperRight, 0, nullptr, 0};
    AuthorizationRights rights = {1, &right};
    OSStatus authErr = auth ? AuthorizationCopyRights(auth, &rights, nullptr,
                                                      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, nullptr)
                            : errAuthorizationInvalidRef;
    if (authErr == errAuthorizationCanceled) return Refuse("the administrator authentication was cancelled", kMoreSecUserCancelledErr, response);
    if (authErr == errAuthorizationInteractionNotAllowed) {
        return Refuse("no authentication agent could ask for the administrator password: log in to a desktop session, "
                      "or run pkttyagent in a terminal",
                      authErr, response);
    }
    if (authErr == errAuthorizationInternal) return Refuse("the authorization service (polkit) is not available", authErr, response);
    if (authErr != errAuthorizationSuccess) {
        return Refuse("the requester does not hold the right " kUninstallerHelperRight " (" + std::to_string(authErr) + ")",
                      kMoreSecAuthDeniedErr, response);
    }

    char problem[PATH_MAX + 128];
    for (const std::string &path : {commandPath, pruneMIDI, pruneLoginItem}) {
        if (!path.empty() && !MoreSecIsRootOnlyFile(path.c_str(), problem, sizeof(problem))) {
            return Refuse(std::string("the installed files are not protected: ") + problem, kMoreSecToolFailedErr, response);
        }
    }

    OSStatus lockErr = 0;
    int lock = TakeUninstallLock(lockErr);
    if (lockErr != 0) return Refuse(std::string("could not take the uninstall lock: ") + strerror(lockErr), lockErr, response);
    std::string log;
    int exitStatus = 0;
    OSStatus err = RunScript(commandPath, pruneMIDI, pruneLoginItem, log, exitStatus);
    close(lock);
    if (err != 0) return Refuse(std::string("could not run the uninstall script: ") + strerror(err), err, response);
    OSStatus result = exitStatus == 0 ? 0 : (exitStatus > 0 ? exitStatus : kMoreSecToolFailedErr);
    // Items kept are the script's own outcome, each named in its log.
    if (result != 0 && result != kUninstallerItemsKept) {
        log += "UninstallerHelper: the uninstall script failed with status " + std::to_string(exitStatus) + "\n";
    }
    KeepLog(log, result);
    CFStringRef logString = CFStringCreateWithBytes(kCFAllocatorDefault, (const UInt8 *)log.data(), (CFIndex)log.size(),
                                                    kCFStringEncodingUTF8, false);
    if (!logString) logString = CFStringCreateWithCString(kCFAllocatorDefault, "(the log was not valid UTF-8)\n", kCFStringEncodingUTF8);
    if (logString) {
        const void *keysOut[] = {kUninstallLogKey};
        const void *valuesOut[] = {logString};
        *response = CFDictionaryCreate(kCFAllocatorDefault, keysOut, valuesOut, 1, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks);
        CFRelease(logString);
    }
    return result;
}

int UninstallerHelperRun(int argc, const char *argv[]) {
    // Descriptors 0 to 2 must be open before anything is opened, or a file
    // opened later could be taken for standard input, output or error.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            int null = open("/dev/null", O_RDWR);
            if (null != fd) return MoreSecErrorToHelperToolResult(kMoreSecToolFailedErr);
        }
    }
    if (argc < 1 || argc > 2 || !argv || !argv[0]) {
        fprintf(stderr, "UninstallerHelper: refused: started with %d arguments\n", argc);
        return MoreSecErrorToHelperToolResult(kMoreSecBadInvocationErr);
    }
    // Before the environment goes: a launcher may have left its word there.
    // Only the self-repair form is started by the privileged launch; any other
    // form must not answer it (its byte would land in the response).
    AuthorizationRef auth = (argc == 2 && strcmp(argv[1], "--self-repair") == 0) ? MoreSecHelperToolCopyAuthRef() : nullptr;
    OSStatus err = MoreSecDestroyInheritedEnvironment(kMoreSecKeepStandardFilesMask, argv);
    if (err == 0) err = MoreUNIXIgnoreSIGPIPE();
    if (err == 0) {
        err = MoreSecHelperToolMainWithTemplate(STDIN_FILENO, STDOUT_FILENO, auth, UninstallerHelperCommand,
                                                kUninstallerHelperLocations.helperTool, kUninstallerHelperRight, argc, argv);
        auth = nullptr;  // freed by the loop
    } else {
        fprintf(stderr, "UninstallerHelper: could not clean the inherited environment: %d\n", (int)err);
    }
    if (auth) AuthorizationFree(auth, kAuthorizationFlagDefaults);
    return MoreSecErrorToHelperToolResult(err);
}
