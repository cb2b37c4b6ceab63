// The authority behind Authorization Services. Exactly one backend is linked
// into a program: the polkit one (installed programs) or the test one (test
// programs only). Nothing selects a backend at run time.
#pragma once
#include <Security/Authorization.h>
#include <sys/types.h>
#include <string>
#include <vector>

namespace Platform::Security {

// A process as the kernel reports it; the start time (clock ticks since
// boot) pins the pid against reuse.
struct AuthoritySubject {
    pid_t pid = 0;
    unsigned long long startTime = 0;
    uid_t uid = 0;
};

// Checks one right (a polkit action id) for the subject.
OSStatus AuthorityCheckRight(const AuthoritySubject &subject, const char *right, bool allowInteraction);

// The program and environment that start pathToTool as root. A non-zero
// status refuses the launch before anything runs.
OSStatus AuthorityPrivilegedCommand(const char *pathToTool, char *const *arguments, std::vector<std::string> &argv,
                                    std::vector<std::string> &environment);

// Runs in the launch's child just before it executes the command above.
void AuthorityPrepareLaunchedProcess();

// Status for a launcher that ended (wait status) before the tool ran as
// root, having written launcherSaid on its standard error.
OSStatus AuthorityLaunchFailure(int waitStatus, const std::string &launcherSaid);

// True in a tool that the launcher above started as root.
bool AuthorityStartedByPrivilegedLaunch();
// The real user id of the process that asked for the privileged launch, or -1.
long AuthorityPrivilegedLaunchCaller();

}  // namespace Platform::Security
