// The helper tool's command loop run for real: as root, as nobody, and
// through the self-repair leg (test authority build of the tool).
#include "HelperToolTestSupport.h"

#include <MoreSecurityInternal.h>
#include <MoreUNIX.h>
#include <Security/TestAuthority.h>

#include <grp.h>

#include <thread>

using namespace HelperToolTest;

namespace {

class HelperToolLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        IgnoreSIGPIPE();
        std::string why;
        if (!EnsureTestInstall(why)) GTEST_SKIP() << why;
    }
    SharedDir fDir;
};

TEST_F(HelperToolLoopTest, ARootRunServesTheRequestWithoutRepairingItself) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    struct stat before = StatOf(tool);
    Outcome o = Request(tool, kRoot, {"PruneMIDI=" + InstalledPruneMIDI(), "PruneLoginItem=" + InstalledPruneLoginItem()},
                        {{"CANTOR_TEST_AUTHORITY", "allow"}});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(o.result, 0) << Describe(o);
    EXPECT_NE(o.log.find("test-uninstall: uid=0"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("PruneMIDI: no Cantor MIDI devices"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("PruneLoginItem:"), std::string::npos) << o.log;
    EXPECT_EQ(o.err.find("Calling AEWP"), std::string::npos) << o.err;
    struct stat after = StatOf(tool);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(HelperToolLoopTest, TheScriptRunsWithACleanEnvironmentAsFullRoot) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    Outcome o = Request(tool, kRoot, {}, {{"CANTOR_TEST_AUTHORITY", "allow"}, {"LD_LIBRARY_PATH", "/tmp"}, {"IFS", "x"}});
    EXPECT_EQ(o.result, 0) << Describe(o);
    EXPECT_EQ(o.log.find("LD_LIBRARY_PATH"), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("IFS"), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("CANTOR_TEST_AUTHORITY"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("env PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << o.log;
}

TEST_F(HelperToolLoopTest, DeniedAndCancelledChecksAnswerInsideTheResponse) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    const std::pair<const char *, int> cases[] = {{"deny", kMoreSecAuthDeniedErr}, {"cancel", kMoreSecUserCancelledErr}};
    for (auto [decision, result] : cases) {
        SCOPED_TRACE(decision);
        Outcome o = Request(tool, kRoot, {}, {{"CANTOR_TEST_AUTHORITY", decision}});
        EXPECT_EQ(o.status, 0) << Describe(o);
        EXPECT_EQ(o.result, result) << Describe(o);
        EXPECT_EQ(o.log.find("test-uninstall:"), std::string::npos) << o.log;
        EXPECT_NE(o.log.find("UninstallerHelper: refused"), std::string::npos) << o.log;
    }
}

TEST_F(HelperToolLoopTest, RequestsNamingAnythingButTheInstalledFilesAreRefused) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    const std::vector<std::string> cases[] = {
        {"CommandPath=/bin/sh"},
        {"CommandPath=" + InstalledScript() + "/"},
        {"CommandPath=" + AppDir() + "/Contents/Resources/../Resources/uninstall.ss"},
        {"PruneMIDI=/bin/sh"},
        {"PruneLoginItem=" + InstalledPruneMIDI()},
        {"Extra=1"},
    };
    for (const auto &extra : cases) {
        SCOPED_TRACE(extra[0]);
        Outcome o = Request(tool, kRoot, extra, {{"CANTOR_TEST_AUTHORITY", "allow"}});
        EXPECT_EQ(o.status, 0) << Describe(o);
        EXPECT_EQ(o.result, paramErr) << Describe(o);
        EXPECT_EQ(o.err.find("test authority:"), std::string::npos) << "refused before asking: " << o.err;
        EXPECT_EQ(o.log.find("test-uninstall:"), std::string::npos) << o.log;
    }
}

// The self-repair leg in-process: this (root) process plays the first
// instance; the test authority starts the copy as root.
TEST_F(HelperToolLoopTest, SelfRepairMakesTheCopyRootsSetUIDAndServesTheRequest) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, kNobody, 0755);
    Platform::Security::SetTestAuthorityDecision(Platform::Security::TestDecision::Allow);
    AuthorizationRef auth = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &auth), 0);
    auto [client, tooSide] = SocketPair();
    CF<CFMutableDictionaryRef> request(NewDict());
    SetString(request.get(), CFSTR("CommandPath"), InstalledScript());
    std::thread sender([&, client = client] {
        WriteDictionaryToDescriptor(request.get(), client);
        shutdown(client, SHUT_WR);
    });
    setenv("CANTOR_TEST_AUTHORITY", "allow", 1);
    testing::internal::CaptureStderr();
    OSStatus status = ExecuteSelfInPrivilegedSelfRepairMode(tooSide, tooSide, auth, tool.c_str());
    std::string errors = testing::internal::GetCapturedStderr();
    sender.join();
    EXPECT_EQ(status, 0) << errors;
    EXPECT_NE(errors.find("MoreSecurity: Calling AEWP\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("MoreSecurity: AEWP returned 0\n"), std::string::npos) << errors;
    close(tooSide);
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(CopyDictionaryTranslatingDescriptors(client, &response), 0);
    close(client);
    EXPECT_EQ(MoreSecGetErrorFromResponse(response), 0);
    EXPECT_NE(StringFor(response, CFSTR("VEUninstallLog")).find("test-uninstall: uid=0"), std::string::npos);
    CFRelease(response);
    struct stat sb = StatOf(tool);
    EXPECT_EQ(sb.st_uid, 0u);
    EXPECT_EQ(sb.st_gid, kNobody);  // group unchanged
    EXPECT_EQ(sb.st_mode & 0xFFFF, 0x896Du);
    AuthorizationFree(auth, 0);
}

// Runs the tool with a second argument on a socket and reads what it wrote.
struct Invocation {
    int exitStatus = -1;
    std::string written;
    pid_t pid = 0;
};
Invocation Invoke(const std::string &tool, const char *argument, bool asNobody) {
    auto [mine, theirs] = SocketPair();
    Invocation result;
    pid_t child = fork();
    if (child == 0) {
        dup2(theirs, 0);
        dup2(theirs, 1);
        close_range(3, ~0U, 0);
        if (asNobody && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0))
            _exit(99);
        execl(tool.c_str(), tool.c_str(), argument, (char *)nullptr);
        _exit(98);
    }
    close(theirs);
    shutdown(mine, SHUT_WR);
    char buffer[256];
    ssize_t got;
    while ((got = read(mine, buffer, sizeof buffer)) > 0) result.written.append(buffer, (size_t)got);
    close(mine);
    int status = 0;
    waitpid(child, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.pid = child;
    return result;
}

TEST_F(HelperToolLoopTest, SelfRepairModeWritesItsProcessIDFirstEvenWhenItRefuses) {
    // Started without a launcher there is no privileged reference: refused.
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    for (bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as root");
        Invocation run = Invoke(tool, "--self-repair", asNobody);
        EXPECT_EQ(run.exitStatus, 1);  // 5361
        ASSERT_EQ(run.written.size(), 4u);
        int32_t pid;
        memcpy(&pid, run.written.data(), 4);
        EXPECT_EQ(pid, run.pid);
    }
    EXPECT_EQ(StatOf(tool).st_mode & 07777, 0755u);
}

TEST_F(HelperToolLoopTest, VariantsOfTheSelfRepairArgumentAreRefusedWith5361) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    for (const char *argument : {"--self-repairX", "--self-repai", "--self-repair ", "", "--SELF-REPAIR"}) {
        SCOPED_TRACE(argument);
        Invocation run = Invoke(tool, argument, false);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.written, "");
    }
}

TEST_F(HelperToolLoopTest, AnUnprivilegedFirstInstanceGetsTheLaunchersRefusal) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, kNobody, 0755);
    const std::pair<const char *, int> cases[] = {
        {"deny", kMoreSecAuthDeniedErr},
        {"cancel", kMoreSecUserCancelledErr},
        {"allow", kMoreSecToolFailedErr},  // the test authority cannot make nobody root
    };
    for (auto [decision, status] : cases) {
        SCOPED_TRACE(decision);
        Outcome o = Request(tool, kNobody, {}, {{"CANTOR_TEST_AUTHORITY", decision}});
        EXPECT_EQ(o.status, status) << Describe(o);
        EXPECT_NE(o.err.find("MoreSecurity: Calling AEWP"), std::string::npos) << o.err;
    }
    EXPECT_EQ(StatOf(tool).st_uid, kNobody);
}

TEST_F(HelperToolLoopTest, ATestAuthorityCopyThatIsSetUIDIgnoresTheEnvironmentsDecision) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 04555);
    Outcome o = Request(tool, kNobody, {}, {{"CANTOR_TEST_AUTHORITY", "allow"}});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(o.result, kMoreSecAuthDeniedErr) << Describe(o);
    EXPECT_EQ(o.log.find("test-uninstall:"), std::string::npos) << o.log;
}

TEST_F(HelperToolLoopTest, MoreThanOneArgumentIsRefused) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    Outcome o = RunProgram({tool, "--self-repair", "extra"}, kRoot);
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_NE(o.err.find("refused: started with 3 arguments"), std::string::npos) << o.err;
}

}  // namespace
