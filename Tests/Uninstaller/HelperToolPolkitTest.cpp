// The installed build of the tool end to end as an unprivileged account,
// with polkit's answers scripted by a rules file: self-repair through
// pkexec, then the repaired copy serving by itself. The account is
// "daemon", not nobody, so the rules never help the attack tests (which run
// as nobody at the same time), nor the refusal test (as "bin").
#include "HelperToolPolkitRules.h"

#include "../Platform/Security/PolkitTestDaemon.h"

#include <MoreSecurity.h>

#include <atomic>
#include <thread>

using namespace HelperToolTest;

namespace {

class HelperToolPolkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!EnsureTestInstall(why)) GTEST_SKIP() << why;
        if (access("/usr/bin/pkexec", X_OK) != 0) GTEST_SKIP() << "pkexec is not installed";
        if (!PolkitTest::EnsureRunning(why)) GTEST_SKIP() << why;
        fAction = std::make_unique<PolkitTest::ScopedAction>(POLKIT_ACTION_FILE, "com.velto.cantor.uninstall.policy");
        // The copy lies in a folder of the account's own, as in its home.
        ASSERT_EQ(chown(fDir.path().c_str(), kDaemon, kDaemon), 0);
        fTool = CopyTool(fDir.path(), HELPER_POLKIT, kDaemon, 0755);
    }
    // Lets "daemon" start exactly the installed template through pkexec and hold the uninstall right.
    std::unique_ptr<PolkitTest::ScopedRules> AllowNobody() { return AllowTemplate("daemon", kDaemon, true); }
    std::unique_ptr<PolkitTest::ScopedAction> fAction;
    SharedDir fDir;
    std::string fTool;
};

TEST_F(HelperToolPolkitTest, SelfRepairThroughPkexecThenTheRepairedCopyServesItself) {
    auto rules = AllowNobody();
    Outcome first = Request(fTool, kDaemon, {"PruneMIDI=" + InstalledPruneMIDI()}, {{"LD_PRELOAD", ""}, {"GCONV_PATH", "/tmp"}});
    EXPECT_EQ(first.status, 0) << Describe(first);
    EXPECT_EQ(first.result, 0) << Describe(first);
    EXPECT_NE(first.err.find("MoreSecurity: Calling AEWP"), std::string::npos) << first.err;
    EXPECT_NE(first.log.find("test-uninstall: uid=0"), std::string::npos) << first.log;
    EXPECT_NE(first.log.find("PruneMIDI:"), std::string::npos) << first.log;
    EXPECT_EQ(first.log.find("GCONV_PATH"), std::string::npos) << first.log;
    struct stat sb = StatOf(fTool);
    EXPECT_EQ(sb.st_uid, 0u);
    EXPECT_EQ(sb.st_mode & 0xFFFF, 0x896Du);

    Outcome second = Request(fTool, kDaemon);
    EXPECT_EQ(second.status, 0) << Describe(second);
    EXPECT_EQ(second.result, 0) << Describe(second);
    EXPECT_EQ(second.err.find("Calling AEWP"), std::string::npos) << second.err;
    EXPECT_NE(second.log.find("test-uninstall: uid=0"), std::string::npos) << second.log;
}

// The account keeps swapping a program of its own in at the copy's path
// while a request runs: whatever moment a swap lands, pkexec runs only the
// template as root. (A swap before the client starts the copy just runs the
// account's program as the account.)
TEST_F(HelperToolPolkitTest, ACopySwappedAtAnyMomentIsNeverRunAsRoot) {
    auto rules = AllowNobody();
    TempDir markers;
    ASSERT_EQ(chown(markers.path().c_str(), kDaemon, kDaemon), 0);
    chmod(markers.path().c_str(), 0755);
    std::string swapIn = fDir / "swap-in";
    std::atomic<bool> done = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
        while (!done) {
            WriteMarker(swapIn, markers.path(), kDaemon);
            if (rename(swapIn.c_str(), fTool.c_str()) == 0) ++swaps;
        }
    });
    for (int round = 0; round < 3; ++round) Request(fTool, kDaemon);
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    for (auto &entry : std::filesystem::directory_iterator(markers.path())) {
        EXPECT_NE(entry.path().filename(), "ran-as-0") << "the account's program ran as root";
    }
}

// As "bin", whom the rules of the tests running beside it never help. With
// no rule pkexec has nobody to ask (no agent, no terminal): the request is
// answered with that, for the person to be told; a refusal is the tool's.
TEST_F(HelperToolPolkitTest, WithoutTheRulesPkexecRefusesAndTheCopyStaysTheUsers) {
    ASSERT_EQ(chown(fDir.path().c_str(), kBin, kBin), 0);
    ASSERT_EQ(chown(fTool.c_str(), kBin, kBin), 0);
    Outcome noAgent = Request(fTool, kBin);
    EXPECT_EQ(noAgent.status, 0) << Describe(noAgent);
    EXPECT_EQ(noAgent.result, errAuthorizationInteractionNotAllowed) << Describe(noAgent);
    EXPECT_NE(noAgent.err.find("MoreSecurity: AEWP returned -60007"), std::string::npos) << noAgent.err;
    EXPECT_EQ(StatOf(fTool).st_uid, kBin);

    PolkitTest::ScopedRules refuse("polkit.addRule(function(action, subject) {\n"
                                   "  if (subject.user == 'bin' && action.id == 'org.freedesktop.policykit.exec') return polkit.Result.NO;\n"
                                   "});\n");
    ASSERT_TRUE(PolkitTest::WaitFor([] {
        return PolkitTest::RunQuiet("/usr/bin/setpriv --reuid=2 --regid=2 --clear-groups /bin/sh -c "
                                    "'exec /usr/bin/pkcheck --action-id org.freedesktop.policykit.exec --process $$'") == 1;
    })) << "polkit did not pick up the test rules";
    Outcome refused = Request(fTool, kBin);
    EXPECT_EQ(refused.status, kMoreSecAuthDeniedErr) << Describe(refused);
    EXPECT_NE(refused.err.find("MoreSecurity: AEWP returned -60005"), std::string::npos) << refused.err;
    EXPECT_EQ(StatOf(fTool).st_uid, kBin);
}

}  // namespace
