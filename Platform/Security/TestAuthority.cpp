/*
 * Answers the authority calls from one scripted decision, sDecision, set from the environment at
 * start or later by SetTestAuthorityDecision. Rights checks turn that decision into a status, and
 * a launch goes ahead only when it is Allow. AuthorityPrivilegedCommand puts three variables in
 * the tool's environment; the tool's own copy of this code reads them before main and so knows
 * that it was launched and by whom.
 */
#include "TestAuthority.h"

#include "AuthorityBackend.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace Platform::Security {

namespace {
constexpr const char *kDecisionVariable = "CANTOR_TEST_AUTHORITY";
constexpr const char *kLaunchedVariable = "CANTOR_TEST_AUTHORITY_LAUNCHED";
constexpr const char *kCallerVariable = "CANTOR_TEST_AUTHORITY_CALLER";

// Unset, empty or unknown text gives Deny, so a misspelt decision refuses rather than allows.
TestDecision ParseDecision(const char *text) {
    if (text && strcmp(text, "allow") == 0) return TestDecision::Allow;
    if (text && strcmp(text, "cancel") == 0) return TestDecision::Cancel;
    return TestDecision::Deny;
}

const char *DecisionName(TestDecision decision) {
    switch (decision) {
    case TestDecision::Allow: return "allow";
    case TestDecision::Cancel: return "cancel";
    default: return "deny";
    }
}

OSStatus DecisionStatus(TestDecision decision) {
    switch (decision) {
    case TestDecision::Allow: return errAuthorizationSuccess;
    case TestDecision::Cancel: return errAuthorizationCanceled;
    default: return errAuthorizationDenied;
    }
}

// Read before main, so the decision survives a tool that clears its
// environment; a set-user-ID process never takes it from the environment.
bool SetID() { return getuid() != geteuid() || getgid() != getegid(); }
// The constants read here are constexpr, so they are ready before these initializers run in order.
TestDecision sDecision = SetID() ? TestDecision::Deny : ParseDecision(getenv(kDecisionVariable));
bool sLaunched = !SetID() && getenv(kLaunchedVariable) != nullptr;
long sCaller = (!SetID() && getenv(kCallerVariable)) ? strtol(getenv(kCallerVariable), nullptr, 10) : -1;
}  // namespace

void SetTestAuthorityDecision(TestDecision decision) { sDecision = decision; }
TestDecision TestAuthorityDecision() { return sDecision; }

OSStatus AuthorityCheckRight(const AuthoritySubject &subject, const char *right, bool allowInteraction) {
    fprintf(stderr, "test authority: %s for pid %d uid %u: %s\n", right, (int)subject.pid, (unsigned)subject.uid,
            DecisionName(sDecision));
    return DecisionStatus(sDecision);
}

OSStatus AuthorityPrivilegedCommand(const char *pathToTool, char *const *arguments, std::vector<std::string> &argv,
                                    std::vector<std::string> &environment) {
    fprintf(stderr, "test authority: launch %s as root: %s\n", pathToTool, DecisionName(sDecision));
    if (sDecision != TestDecision::Allow) return DecisionStatus(sDecision);
    // Checked before anything is filled in, because AuthorityPrepareLaunchedProcess can take on
    // root's ids only from a process that has the privilege.
    if (geteuid() != 0) {
        fprintf(stderr, "test authority: cannot start a privileged tool without being root\n");
        return errAuthorizationToolExecuteFailure;
    }
    argv = {pathToTool};
    for (char *const *arg = arguments; arg && *arg; ++arg) argv.push_back(*arg);
    // This list is the tool's whole scripted environment. It names the real user id, so a caller
    // with real id 501 and effective id 0 is recorded as 501.
    environment = {std::string(kDecisionVariable) + "=allow", std::string(kLaunchedVariable) + "=1",
                   std::string(kCallerVariable) + "=" + std::to_string(getuid())};
    return errAuthorizationSuccess;
}

// Like the system's launcher, the tool runs with every id root, also for a
// caller whose real user id is another account's (it is named in the
// environment instead).
void AuthorityPrepareLaunchedProcess() {
    // A failed change ends the process with 127, so the tool never runs with mixed ids.
    if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) _exit(127);
}

OSStatus AuthorityLaunchFailure(int waitStatus, const std::string &launcherSaid) { return errAuthorizationToolExecuteFailure; }

// The launch variable alone is not enough: both user ids must be 0 as well.
bool AuthorityStartedByPrivilegedLaunch() { return sLaunched && getuid() == 0 && geteuid() == 0; }

long AuthorityPrivilegedLaunchCaller() { return sCaller; }

}  // namespace Platform::Security
