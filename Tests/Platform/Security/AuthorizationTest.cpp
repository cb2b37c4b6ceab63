// Authorization references and calls, with the scripted test authority.
#include <Security/Authorization.h>
#include <Security/TestAuthority.h>

#include <gtest/gtest.h>

#include "ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using Platform::Security::SetTestAuthorityDecision;
using Platform::Security::TestDecision;

namespace {

// Checks the Authorization calls against a test authority whose answer each test scripts with
// SetTestAuthorityDecision. The fixture sets that answer back to Allow and makes a new fAuth
// before each test, and CheckRight reduces a rights request to one status. Tests that depend on
// the caller's own standard input or standard error run their calls in a forked child, which
// reports by exit status and error text while the assertions stay in the parent. Tests that need
// PRIVILEGED_PROBE to really run are skipped unless the effective user is root.
const char *kRight = "com.velto.cantor.uninstall";

// Wraps one right in a set on the stack and passes null for the granted set, so the caller has
// nothing to free and gets only the status.
OSStatus CheckRight(AuthorizationRef auth, const char *right, AuthorizationFlags flags = kAuthorizationFlagInteractionAllowed |
                                                                                          kAuthorizationFlagExtendRights) {
    AuthorizationItem item = {right, 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    return AuthorizationCopyRights(auth, &rights, nullptr, flags, nullptr);
}

// Runs body in a child whose standard input is `input` (closed in the
// parent afterwards); answers the child's standard error and exit status.
std::pair<std::string, int> InChild(int input, const std::function<int()> &body) {
    int errors[2];
    if (pipe(errors) != 0) return {"pipe failed", -1};
    pid_t child = fork();
    if (child == 0) {
        close(errors[0]);
        dup2(errors[1], 2);
        if (input >= 0) dup2(input, 0);
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // which could otherwise print pending test output twice.
        _exit(body());
    }
    // The read loop ends only when every copy of the write end is closed, so the parent has to
    // drop its own first or it would wait forever.
    close(errors[1]);
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(errors[0], buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)got);
    close(errors[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a child that filled the pipe would block in write
    // and never exit. A child ended by a signal is reported as -1, which no exit status (0 to 255)
    // can equal.
    waitpid(child, &status, 0);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class AuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With SIGPIPE ignored, a write to a channel whose other end is gone fails with an error
        // instead of ending the whole test process.
        signal(SIGPIPE, SIG_IGN);
        // The decision outlives the test that sets it; PrivilegedLaunchFollowsTheDecision, for
        // one, leaves it at Cancel.
        SetTestAuthorityDecision(TestDecision::Allow);
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &fAuth), errAuthorizationSuccess);
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp fails, and fAuth may then still be null.
        if (fAuth) AuthorizationFree(fAuth, kAuthorizationFlagDestroyRights);
    }
    AuthorizationRef fAuth = nullptr;
};

TEST_F(AuthorizationTest, ReferencesAreCheckedAndFreedOnce) {
    EXPECT_EQ(AuthorizationFree(nullptr, 0), errAuthorizationInvalidRef);
    AuthorizationRef other = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &other), 0);
    EXPECT_EQ(AuthorizationFree(other, 0), 0);
    // Freeing leaves the caller's variable unchanged, so this passes the same stale value again.
    // It must be recognized as no longer live, here and in the two calls that follow.
    EXPECT_EQ(AuthorizationFree(other, 0), errAuthorizationInvalidRef);
    EXPECT_EQ(CheckRight(other, kRight), errAuthorizationInvalidRef);
    AuthorizationExternalForm form;
    EXPECT_EQ(AuthorizationMakeExternalForm(other, &form), errAuthorizationInvalidRef);
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0x100, &other), errAuthorizationInvalidFlags);
}

TEST_F(AuthorizationTest, ExternalFormsAreRandomAndRoundTrip) {
    AuthorizationRef other = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &other), 0);
    AuthorizationExternalForm a, b;
    ASSERT_EQ(AuthorizationMakeExternalForm(fAuth, &a), 0);
    ASSERT_EQ(AuthorizationMakeExternalForm(other, &b), 0);
    EXPECT_NE(memcmp(a.bytes, b.bytes, sizeof a.bytes), 0);
    AuthorizationRef rebuilt = nullptr;
    ASSERT_EQ(AuthorizationCreateFromExternalForm(&a, &rebuilt), 0);
    AuthorizationExternalForm again;
    // The rebuilt reference must export the same bytes it was made from; getting some valid form
    // would not be enough.
    ASSERT_EQ(AuthorizationMakeExternalForm(rebuilt, &again), 0);
    EXPECT_EQ(memcmp(a.bytes, again.bytes, sizeof a.bytes), 0);
    AuthorizationFree(rebuilt, 0);
    AuthorizationFree(other, 0);
}

TEST_F(AuthorizationTest, RightsFollowTheAuthoritysDecision) {
    const std::pair<TestDecision, OSStatus> cases[] = {
        {TestDecision::Allow, errAuthorizationSuccess},
        {TestDecision::Deny, errAuthorizationDenied},
        {TestDecision::Cancel, errAuthorizationCanceled},
    };
    for (auto [decision, expected] : cases) {
        SetTestAuthorityDecision(decision);
        // Each case needs its own reference because a reference keeps its first answer: with a
        // shared one, the Deny and Cancel rows would still see the success of the Allow row.
        AuthorizationRef auth = nullptr;
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &auth), 0);
        EXPECT_EQ(CheckRight(auth, kRight), expected);
        AuthorizationFree(auth, 0);
    }
}

// A tool checks the same right more than once for one request; the person
// is asked once, and the reference keeps the answer, granted or not.
TEST_F(AuthorizationTest, AReferenceKeepsTheAuthoritysAnswer) {
    for (TestDecision first : {TestDecision::Allow, TestDecision::Deny, TestDecision::Cancel}) {
        SetTestAuthorityDecision(first);
        AuthorizationRef auth = nullptr;
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &auth), 0);
        OSStatus answer = CheckRight(auth, kRight);
        // Switches to a decision with a different status: Allow becomes Deny, while Deny and
        // Cancel become Allow. With Cancel first, the old reference must still answer
        // errAuthorizationCanceled and the fresh one errAuthorizationSuccess.
        SetTestAuthorityDecision(first == TestDecision::Allow ? TestDecision::Deny : TestDecision::Allow);
        EXPECT_EQ(CheckRight(auth, kRight), answer);
        // The fresh reference proves that the switch took effect; without it, an authority that
        // ignored the second decision would pass too.
        AuthorizationRef fresh = nullptr;
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &fresh), 0);
        EXPECT_EQ(CheckRight(fresh, kRight), first == TestDecision::Allow ? errAuthorizationDenied : errAuthorizationSuccess);
        AuthorizationFree(fresh, 0);
        AuthorizationFree(auth, 0);
    }
}

TEST_F(AuthorizationTest, MalformedRightSetsAreRefusedBeforeAskingTheAuthority) {
    // SetUp left the authority at Allow, so a refusal here can only come from the check of the
    // name.
    for (const char *bad : {"", "Upper.Case", "with space", "semi;colon", "../x"}) {
        EXPECT_EQ(CheckRight(fAuth, bad), errAuthorizationInvalidSet) << bad;
    }
    // A set with no items is a valid request that succeeds, whereas a null set is an error.
    AuthorizationRights empty = {0, nullptr};
    EXPECT_EQ(AuthorizationCopyRights(fAuth, &empty, nullptr, 0, nullptr), 0);
    EXPECT_EQ(AuthorizationCopyRights(fAuth, nullptr, nullptr, 0, nullptr), errAuthorizationInvalidSet);
}

TEST_F(AuthorizationTest, GrantedRightsAreCopiedOut) {
    AuthorizationItem items[] = {{kRight, 0, nullptr, 0}, {"org.example.other", 0, nullptr, 0}};
    AuthorizationRights rights = {2, items};
    AuthorizationRights *granted = nullptr;
    ASSERT_EQ(AuthorizationCopyRights(fAuth, &rights, nullptr, kAuthorizationFlagExtendRights, &granted), 0);
    ASSERT_NE(granted, nullptr);
    // A fatal assertion, because items[0] may be read only once the count is known.
    ASSERT_EQ(granted->count, 2u);
    EXPECT_STREQ(granted->items[0].name, kRight);
    EXPECT_EQ(AuthorizationFreeItemSet(granted), 0);
}

TEST_F(AuthorizationTest, AReferenceFromAnExternalFormStandsForTheRequestChannelsPeer) {
    int sockets[2];
    // The pair is made before the fork, so the kernel records the parent as the peer of the end
    // that becomes the child's standard input.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    // Whatever the block says, the subject is the process that made the channel.
    auto [errors, status] = InChild(sockets[1], [] {
        AuthorizationExternalForm forged;
        memset(forged.bytes, 0x41, sizeof forged.bytes);
        AuthorizationRef auth = nullptr;
        // Creation has to succeed even for these made-up bytes. Exit status 1 means the form was
        // refused, 2 that the right was not granted.
        if (AuthorizationCreateFromExternalForm(&forged, &auth) != 0) return 1;
        return CheckRight(auth, kRight) == 0 ? 0 : 2;
    });
    close(sockets[0]);
    close(sockets[1]);
    EXPECT_EQ(status, 0);
    // getpid() runs in the parent here, so the authority's message must name the parent and not
    // the child that made the call.
    EXPECT_NE(errors.find("for pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid()) + ": allow"),
              std::string::npos)
        << errors;
}

TEST_F(AuthorizationTest, AChannelWithoutAPeerTheKernelNamesIsDenied) {
    struct Case {
        const char *name;
        // Runs in the parent. A result of -1 tells the child to make its own socket pair after the
        // fork.
        std::function<int()> makeInput;
        const char *message;
    };
    const Case cases[] = {
        {"a pipe", [] {
             int fds[2];
             return pipe(fds) == 0 ? fds[0] : -1;
         },
         "not a local socket"},
        {"a socket pair the process made itself", [] { return -1; }, "made by this process itself"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int input = c.makeInput();
        bool own = input < 0;
        auto [errors, status] = InChild(input, [own] {
            if (own) {
                int sockets[2];
                // Made after the fork, this pair has the child itself as its peer, which is the
                // very process asking for the right.
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return 9;
                dup2(sockets[0], 0);
            }
            AuthorizationExternalForm form = {};
            AuthorizationRef auth = nullptr;
            if (AuthorizationCreateFromExternalForm(&form, &auth) != 0) return 1;
            return CheckRight(auth, kRight) == errAuthorizationDenied ? 0 : 2;
        });
        if (input >= 0) close(input);
        EXPECT_EQ(status, 0);
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        // The scripted decision is still Allow, so the denial has to be reached before the
        // authority is consulted, and its message must be absent.
        EXPECT_EQ(errors.find("test authority:"), std::string::npos) << "the authority must not be asked";
    }
}

TEST_F(AuthorizationTest, PrivilegedLaunchFollowsTheDecision) {
    SetTestAuthorityDecision(TestDecision::Deny);
    FILE *channel = nullptr;
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(fAuth, PRIVILEGED_PROBE, 0, nullptr, &channel), errAuthorizationDenied);
    EXPECT_EQ(channel, nullptr);
    SetTestAuthorityDecision(TestDecision::Cancel);
    // The same fAuth answered Denied a moment ago, so a launch follows the current decision and
    // does not keep an answer as CheckRight's requests do.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(fAuth, PRIVILEGED_PROBE, 0, nullptr, &channel), errAuthorizationCanceled);
    // The decision is still Cancel, yet the path and, on the next line, the flags give their own
    // errors: arguments are checked ahead of the decision.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(fAuth, "relative/tool", 0, nullptr, &channel), errAuthorizationInvalidPointer);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(fAuth, PRIVILEGED_PROBE, 1, nullptr, &channel), errAuthorizationInvalidFlags);
}

TEST_F(AuthorizationTest, AnAllowedLaunchRunsTheToolAsRootOnTheChannel) {
    if (geteuid() != 0) GTEST_SKIP() << "the test authority starts privileged tools only for root";
    FILE *channel = nullptr;
    ASSERT_EQ(AuthorizationExecuteWithPrivileges(fAuth, PRIVILEGED_PROBE, 0, nullptr, &channel), 0);
    ASSERT_NE(channel, nullptr);
    // Reading goes through the bare descriptor, one byte at a time up to the line feed, so that
    // nothing of the later echo is taken into a buffer early.
    int fd = fileno(channel);
    char line[64] = {};
    size_t used = 0;
    while (used < sizeof line - 1 && read(fd, line + used, 1) == 1 && line[used] != '\n') ++used;
    EXPECT_EQ(std::string(line, used), "status=0 uid=0 euid=0");
    ASSERT_EQ(write(fd, "ping", 4), 4);
    // The probe echoes until its input ends. Closing only the write side gives it that end while
    // its answer can still be read.
    shutdown(fd, SHUT_WR);
    char echo[8] = {};
    EXPECT_EQ(read(fd, echo, sizeof echo), 4);
    EXPECT_STREQ(echo, "ping");
    fclose(channel);
    int status = 0;
    // The tool is left as a child of this process, so the caller has to reap it.
    EXPECT_GT(wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A caller with standard input and output closed has the channel's socket
// pair on 0 and 1; the tool must still get its end as both.
TEST_F(AuthorizationTest, ALaunchFromACallerWithoutStandardDescriptorsStillGetsAChannel) {
    if (geteuid() != 0) GTEST_SKIP() << "the test authority starts privileged tools only for root";
    for (const std::vector<int> &closed : {std::vector<int>{0, 1}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE(closed.size() == 2 ? "0 and 1 closed" : "0, 1 and 2 closed");
        std::string text = TestSupport::ReportFromChild(
            [&] {
                FILE *channel = nullptr;
                std::string text =
                    "status " + std::to_string(AuthorizationExecuteWithPrivileges(fAuth, PRIVILEGED_PROBE, 0, nullptr, &channel));
                if (channel) {
                    int fd = fileno(channel);
                    char line[64] = {};
                    size_t used = 0;
                    while (used < sizeof line - 1 && read(fd, line + used, 1) == 1 && line[used] != '\n') ++used;
                    char echo[8] = {};
                    bool echoed = write(fd, "ping", 4) == 4 && shutdown(fd, SHUT_WR) == 0 && read(fd, echo, sizeof echo) == 4;
                    // On success the text grows from "status 0" by the probe's line "status=0
                    // uid=0 euid=0" and then "ping"; a failed write, shutdown or read ends it with
                    // "no echo" and so fails the comparison in the parent.
                    text += " " + std::string(line, used) + (echoed ? " " + std::string(echo) : " no echo");
                    fclose(channel);
                    wait(nullptr);
                }
                return text;
            },
            closed);
        EXPECT_EQ(text, "status 0 status=0 uid=0 euid=0 ping");
    }
}

// The launcher's standard error is held back until the tool runs as root
// (it says there why it refused); then it is passed on, and the tool writes
// to the caller's own standard error.
TEST_F(AuthorizationTest, ALaunchedToolWritesToTheCallersStandardError) {
    if (geteuid() != 0) GTEST_SKIP() << "the test authority starts privileged tools only for root";
    auto [errors, status] = InChild(-1, [this] {
        FILE *channel = nullptr;
        if (AuthorizationExecuteWithPrivileges(fAuth, PRIVILEGED_PROBE, 0, nullptr, &channel) != 0) return 1;
        // Ends the probe's input at once, so it has nothing to echo and goes on to exit.
        shutdown(fileno(channel), SHUT_WR);
        char buffer[64];
        // Reads until the probe closes its end; closing the channel sooner could make its write of
        // the status line fail.
        while (read(fileno(channel), buffer, sizeof buffer) > 0) {
        }
        fclose(channel);
        int probe = 0;
        // The tool is this child's own child, so only this process can wait for it. Once it is
        // reaped, all its error output has been written.
        return wait(&probe) > 0 && WIFEXITED(probe) && WEXITSTATUS(probe) == 0 ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << errors;
    EXPECT_NE(errors.find("probe: started\nprobe: launched with status 0\n"), std::string::npos) << errors;
}

TEST_F(AuthorizationTest, APrivilegedReferenceExistsOnlyInALaunchedTool) {
    AuthorizationRef auth = nullptr;
    // This test process was not started by a privileged launch, so the call must fail and leave
    // the reference null.
    EXPECT_EQ(AuthorizationCopyPrivilegedReference(&auth, 0), errAuthorizationInvalidRef);
    EXPECT_EQ(auth, nullptr);
}

}  // namespace
