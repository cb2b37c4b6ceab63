// The installed programs' authority against a real polkit daemon.
#include <Security/Authorization.h>

#include "../../../Platform/Security/AuthorityBackend.h"
#include "../../../Platform/Security/AuthoritySubject.h"
#include "PolkitTestDaemon.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace Platform::Security;

namespace {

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
    if (getuid() == 0) {
        EXPECT_EQ(status, 0);
    }
    AuthorizationFree(auth, 0);
}

TEST_F(PolkitAuthorityTest, AClaimedAccountIsCheckedNotTheProcesssOwn) {
    // A root process named with another account's uid is not root to polkit:
    // the uid the kernel reported is the one that counts.
    AuthoritySubject subject = CurrentProcessSubject();
    subject.uid = 65534;
    EXPECT_EQ(AuthorityCheckRight(subject, "org.freedesktop.policykit.exec", false), errAuthorizationInteractionNotAllowed);
}

TEST_F(PolkitAuthorityTest, AnAccountWithoutAnAgentIsToldNobodyCouldAsk) {
    pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(9);
        AuthorizationRef auth = nullptr;
        if (AuthorizationCreate(nullptr, nullptr, 0, &auth) != 0) _exit(8);
        AuthorizationItem item = {"org.freedesktop.policykit.exec", 0, nullptr, 0};
        AuthorizationRights rights = {1, &item};
        OSStatus status = AuthorizationCopyRights(auth, &rights, nullptr,
                                                  kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed, nullptr);
        _exit(status == errAuthorizationInteractionNotAllowed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 9) GTEST_SKIP() << "cannot become nobody (needs root)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PolkitAuthorityTest, APrivilegedLaunchThatPolkitRefusesIsDenied) {
    pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(9);
        AuthorizationRef auth = nullptr;
        if (AuthorizationCreate(nullptr, nullptr, 0, &auth) != 0) _exit(8);
        FILE *channel = nullptr;
        OSStatus status = AuthorizationExecuteWithPrivileges(auth, "/usr/bin/id", 0, nullptr, &channel);
        _exit(status == errAuthorizationDenied && channel == nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 9) GTEST_SKIP() << "cannot become nobody (needs root)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
