// The installed programs' authority against a real polkit daemon.
#include <Security/Authorization.h>

#include "../../../Platform/Security/AuthorityBackend.h"
#include "../../../Platform/Security/AuthoritySubject.h"
#include "PolkitTestDaemon.h"
#include <ProgramRun.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <memory>

using namespace Platform::Security;

namespace {

// Runs rights checks and privileged launches against a running polkit daemon; the fixture skips a
// test when none can be reached or started. The first tests ask from the test process itself, once
// through the public calls and once with a hand-altered subject. The others fork, because a
// process that has given up root cannot take it back, and return their result as an exit status or
// a text report. The launch test also installs temporary polkit rules and hides the system bus to
// provoke each kind of refusal.
class PolkitAuthorityTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!PolkitTest::EnsureRunning(why)) GTEST_SKIP() << why;
    }
};

TEST_F(PolkitAuthorityTest, RootIsAuthorizedForItself) {
    AuthorizationRef auth = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &auth), 0);
    AuthorizationItem item = {"org.freedesktop.policykit.exec", 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    OSStatus status = AuthorizationCopyRights(auth, &rights, nullptr, kAuthorizationFlagExtendRights, nullptr);
    // Only root has a certain answer. For another account it depends on the machine's polkit
    // rules, so the status is not checked.
    if (getuid() == 0) {
        EXPECT_EQ(status, 0);
    }
    AuthorizationFree(auth, 0);
}

TEST_F(PolkitAuthorityTest, AClaimedAccountIsCheckedNotTheProcesssOwn) {
    // A root process named with another account's uid is not root to polkit:
    // the uid the kernel reported is the one that counts.
    AuthoritySubject subject = CurrentProcessSubject();
    // Only the uid changes; the rest of the subject still describes this process. Were the
    // process's own account used, a root run would be authorized instead.
    subject.uid = 65534;
    EXPECT_EQ(AuthorityCheckRight(subject, "org.freedesktop.policykit.exec", false), errAuthorizationInteractionNotAllowed);
}

TEST_F(PolkitAuthorityTest, AnAccountWithoutAnAgentIsToldNobodyCouldAsk) {
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, since after setresuid the process no longer has the privilege to
        // change it. Status 9 is kept for this failure so that the parent can skip instead of
        // fail.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(9);
        AuthorizationRef auth = nullptr;
        if (AuthorizationCreate(nullptr, nullptr, 0, &auth) != 0) _exit(8);
        AuthorizationItem item = {"org.freedesktop.policykit.exec", 0, nullptr, 0};
        AuthorizationRights rights = {1, &item};
        // Interaction is allowed here, so the expected status means that nobody could be asked,
        // not that the caller forbade asking.
        OSStatus status = AuthorizationCopyRights(auth, &rights, nullptr,
                                                  kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed, nullptr);
        _exit(status == errAuthorizationInteractionNotAllowed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 9) GTEST_SKIP() << "cannot become nobody (needs root)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// pkexec exits 127 for every refusal but the person's own; its reason, which
// it writes on standard error, tells them apart, and the caller still sees it.
// As "proxy", whom no other test's rules name.
TEST_F(PolkitAuthorityTest, APrivilegedLaunchSaysWhyPkexecRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account and to hide the system bus";
    // Has to be the uid of the account the rule calls 'proxy'; the setpriv command below repeats
    // the number.
    constexpr uid_t kProxy = 13;
    const std::string deny =
        "polkit.addRule(function(action, subject) {\n"
        "  if (subject.user == 'proxy' && action.id == 'org.freedesktop.policykit.exec') return polkit.Result.NO;\n"
        "});\n";
    struct Case {
        const char *name;
        std::string rules;
        bool withoutSystemBus;
        OSStatus status;
        const char *pkexecSaid;
    };
    const Case cases[] = {
        {"no authentication agent", "", false, errAuthorizationInteractionNotAllowed, "authentication agent"},
        {"not authorized", deny, false, errAuthorizationDenied, "Not authorized"},
        {"no system bus", "", true, errAuthorizationInternal, "Error getting authority"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Destroyed at the end of each round, which removes the rules file, so the deny rule is
        // gone before the case without a system bus.
        std::unique_ptr<PolkitTest::ScopedRules> rules;
        if (!c.rules.empty()) {
            rules = std::make_unique<PolkitTest::ScopedRules>(c.rules);
            // polkit reloads rules in its own time, so this polls until pkcheck answers 1 (not
            // authorized); before that it answers 2 (authentication needed). The shell's exec
            // keeps its pid, so $$ names pkcheck itself, running as uid 13.
            ASSERT_TRUE(PolkitTest::WaitFor([] {
                return PolkitTest::RunQuiet("/usr/bin/setpriv --reuid=13 --regid=13 --clear-groups /bin/sh -c "
                                            "'exec /usr/bin/pkcheck --action-id org.freedesktop.policykit.exec --process $$'") == 1;
            })) << "polkit did not pick up the test rules";
        }
        std::string report = TestSupport::ReportFromChild([&] {
            // Standard error goes to a file the report is read back from.
            int errors = memfd_create("errors", 0);
            if (errors < 0 || dup2(errors, STDERR_FILENO) < 0) return std::string("no file for standard error");
            // Needs root, so it comes before the change of account. Making the mounts private
            // first keeps the tmpfs over /run/dbus from spreading to the rest of the system.
            if (c.withoutSystemBus && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                       mount("cantor-no-bus", "/run/dbus", "tmpfs", 0, nullptr) != 0)) {
                return std::string("cannot hide the system bus in a mount namespace of its own");
            }
            if (setresgid(kProxy, kProxy, kProxy) != 0 || setresuid(kProxy, kProxy, kProxy) != 0) return std::string("cannot become proxy");
            // No terminal either, where pkexec would ask itself.
            setsid();
            AuthorizationRef auth = nullptr;
            if (AuthorizationCreate(nullptr, nullptr, 0, &auth) != 0) return std::string("no reference");
            FILE *channel = nullptr;
            OSStatus status = AuthorizationExecuteWithPrivileges(auth, "/usr/bin/id", 0, nullptr, &channel);
            // The suffix makes the prefix check below fail if a refused launch still hands back a
            // channel.
            std::string text = "status=" + std::to_string(status) + (channel ? " with a channel" : "") + "\n";
            char buffer[4096];
            ssize_t got;
            // pread takes its own offset because the descriptor shares its file position with
            // standard error, which stands at the end of what was written.
            for (off_t at = 0; (got = pread(errors, buffer, sizeof buffer, at)) > 0; at += got) text.append(buffer, (size_t)got);
            return text;
        });
        // Matches the wording of the child's message above, so the two must change together.
        if (report.find("mount namespace") != std::string::npos) GTEST_SKIP() << report;
        // rfind with position 0 tests for a prefix, and the line feed in it makes the whole first
        // line match.
        EXPECT_EQ(report.rfind("status=" + std::to_string(c.status) + "\n", 0), 0u) << report;
        EXPECT_NE(report.find(c.pkexecSaid), std::string::npos) << report;
    }
}

}  // namespace
