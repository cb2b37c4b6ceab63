// The system's authority: polkit. Rights are checked with pkcheck for the
// kernel-reported subject; privileged tools are started with pkexec.
#include "AuthorityBackend.h"
#include "AuthoritySubject.h"

#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Platform::Security {

namespace {
// Fixed paths: nothing in the environment chooses the authority's programs.
constexpr const char *kCheckProgram = "/usr/bin/pkcheck";
constexpr const char *kExecProgram = "/usr/bin/pkexec";
const std::vector<std::string> kAuthorityEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
}  // namespace

OSStatus AuthorityCheckRight(const AuthoritySubject &subject, const char *right, bool allowInteraction) {
    std::vector<std::string> argv = {kCheckProgram, "--action-id", right, "--process",
                                     std::to_string(subject.pid) + "," + std::to_string(subject.startTime) + "," +
                                         std::to_string(subject.uid)};
    if (allowInteraction) argv.push_back("--allow-user-interaction");
    int status = RunAuthorityProgram(argv, kAuthorityEnvironment);
    if (status == -1 || !WIFEXITED(status)) {
        fprintf(stderr, "Authorization: could not run %s; is polkit installed?\n", kCheckProgram);
        return errAuthorizationInternal;
    }
    switch (WEXITSTATUS(status)) {
    case 0:
        return errAuthorizationSuccess;
    case 1:
        return errAuthorizationDenied;
    case 2:
        // Authentication needed, but not allowed or no agent to ask: either
        // way nobody could be asked, which the person must be told.
        if (allowInteraction) {
            fprintf(stderr, "Authorization: no authentication agent answered for right %s; "
                            "log in to a desktop session or run an agent (pkttyagent)\n", right);
        }
        return errAuthorizationInteractionNotAllowed;
    case 3:
        return errAuthorizationCanceled;
    default:
        fprintf(stderr, "Authorization: %s failed (exit %d); is the polkit daemon running?\n", kCheckProgram,
                WEXITSTATUS(status));
        return errAuthorizationInternal;
    }
}

OSStatus AuthorityPrivilegedCommand(const char *pathToTool, char *const *arguments, std::vector<std::string> &argv,
                                    std::vector<std::string> &environment) {
    if (access(kExecProgram, X_OK) != 0) {
        fprintf(stderr, "Authorization: %s is missing; install the pkexec package\n", kExecProgram);
        return errAuthorizationToolExecuteFailure;
    }
    argv = {kExecProgram, pathToTool};
    for (char *const *arg = arguments; arg && *arg; ++arg) argv.push_back(*arg);
    environment = kAuthorityEnvironment;
    return errAuthorizationSuccess;
}

// pkexec is set-user-ID root and takes the caller from the process as it is.
void AuthorityPrepareLaunchedProcess() {}

OSStatus AuthorityLaunchFailure(int waitStatus, const std::string &launcherSaid) {
    if (!WIFEXITED(waitStatus)) return errAuthorizationToolExecuteFailure;
    // 126: the person dismissed the dialog.
    if (WEXITSTATUS(waitStatus) == 126) return errAuthorizationCanceled;
    if (WEXITSTATUS(waitStatus) != 127) return errAuthorizationToolExecuteFailure;
    // 127 is every other refusal; pkexec's message tells them apart (in
    // English: its environment has no locale).
    auto said = [&](const char *text) { return launcherSaid.find(text) != std::string::npos; };
    if (said("Not authorized")) return errAuthorizationDenied;
    // No agent registered, and none of its own (no terminal) either.
    if (said("authentication agent")) return errAuthorizationInteractionNotAllowed;
    // No system bus, or no polkit daemon on it.
    if (said("Error getting authority") || said("Error checking for authorization")) return errAuthorizationInternal;
    return errAuthorizationToolExecuteFailure;
}

bool AuthorityStartedByPrivilegedLaunch() {
    // pkexec runs the tool with every user id 0 and names the caller in
    // PKEXEC_UID. The variable alone grants nothing: the reference made from
    // it still stands only for the peer of the request channel.
    return getuid() == 0 && geteuid() == 0 && getenv("PKEXEC_UID") != nullptr;
}

long AuthorityPrivilegedLaunchCaller() {
    const char *text = getenv("PKEXEC_UID");
    if (!text || !*text) return -1;
    char *end = nullptr;
    errno = 0;
    long uid = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || uid < 0 || uid > 0x7FFFFFFFL) return -1;
    return uid;
}

}  // namespace Platform::Security
