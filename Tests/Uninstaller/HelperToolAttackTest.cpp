// An unprivileged account against a repaired (root, set-user-ID) copy of the
// installed build of the tool, with the system's authority (polkit): nothing
// runs as root, and each refusal is a clear status.
#include "HelperToolTestSupport.h"
#include "HexText.h"

#include "../Platform/Security/PolkitTestDaemon.h"

#include <MoreSecurity.h>

using namespace HelperToolTest;

namespace {

class HelperToolAttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!EnsureTestInstall(why)) GTEST_SKIP() << why;
        // With a daemon the denial is polkit's own; without one the check cannot succeed either.
        fPolkit = PolkitTest::EnsureRunning(fWhyNoPolkit);
        fTool = CopyTool(fDir.path(), HELPER_POLKIT, 0, 04555);
        ASSERT_EQ(chown(fAttacker.path().c_str(), kNobody, kNobody), 0);
        chmod(fAttacker.path().c_str(), 0755);
    }
    void ExpectToolUnchanged() {
        struct stat sb = StatOf(fTool);
        EXPECT_EQ(sb.st_uid, 0u);
        EXPECT_EQ(sb.st_mode & 0xFFFF, 0x896Du);
    }
    std::vector<std::string> Markers() {
        std::vector<std::string> names;
        for (auto &entry : std::filesystem::directory_iterator(fAttacker.path())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Nobody has no authentication agent: polkit cannot ask, or without a
    // daemon there is no authority at all.
    OSStatus NobodysRefusal() const { return fPolkit ? errAuthorizationInteractionNotAllowed : errAuthorizationInternal; }
    SharedDir fDir;
    TempDir fAttacker;
    std::string fTool;
    bool fPolkit = false;
    std::string fWhyNoPolkit;
};

TEST_F(HelperToolAttackTest, ARequestNamingTheAttackersOwnScriptIsRefused) {
    std::string evil = fAttacker / "evil.sh";
    WriteFile(evil, "#!/bin/sh\ntouch '" + fAttacker.path() + "/evil-ran-as-'$(id -u)\n", 0755);
    ASSERT_EQ(chown(evil.c_str(), kNobody, kNobody), 0);
    // Also a link to it that looks installed would not match the fixed path.
    Outcome o = Request(fTool, kNobody, {"CommandPath=" + evil});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(o.result, paramErr) << Describe(o);
    EXPECT_NE(o.log.find("is not the installed uninstall script"), std::string::npos) << o.log;
    EXPECT_EQ(Markers(), std::vector<std::string>{"evil.sh"});
    ExpectToolUnchanged();
}

TEST_F(HelperToolAttackTest, ForgedAndReplayedBlocksGetNothing) {
    if (!fPolkit) std::cerr << "note: " << fWhyNoPolkit << "; the check is refused without a daemon\n";
    AuthorizationRef rootAuth = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &rootAuth), 0);
    AuthorizationExternalForm replayed;
    ASSERT_EQ(AuthorizationMakeExternalForm(rootAuth, &replayed), 0);
    const std::string hex = TestSupport::HexText(replayed.bytes);
    for (const std::string &block : {std::string("random"), hex, std::string(64, '0')}) {
        SCOPED_TRACE(block);
        Outcome o = Request(fTool, kNobody, {"--block", block});
        EXPECT_EQ(o.status, 0) << Describe(o);
        EXPECT_EQ(o.result, NobodysRefusal()) << Describe(o);
        EXPECT_EQ(o.log.find("test-uninstall:"), std::string::npos) << o.log;
        EXPECT_NE(o.log.find("UninstallerHelper: refused: "), std::string::npos) << o.log;
    }
    AuthorizationFree(rootAuth, 0);
    ExpectToolUnchanged();
}

// The attacker runs the tool but hands it a channel whose other end is a
// process of another account (here root's): that peer's rights are not theirs.
TEST_F(HelperToolAttackTest, AChannelToAnotherAccountsProcessGetsNothing) {
    Outcome o = Request(fTool, kRoot, {"--block", "random", "--run-tool-as", std::to_string(kNobody)});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(o.result, kMoreSecAuthDeniedErr) << Describe(o);
    EXPECT_EQ(o.log.find("test-uninstall:"), std::string::npos) << o.log;
    EXPECT_NE(o.err.find("another account"), std::string::npos) << Describe(o);
    ExpectToolUnchanged();
}

TEST_F(HelperToolAttackTest, APreloadedLibraryAndAConversionPathDoNotRunAsRoot) {
    // A gconv module folder that would load the marker library if honoured.
    WriteFile(fAttacker / "gconv-modules", "module INTERNAL EVIL// " + PreloadMarker() + " 1\n", 0644);
    // Set after setpriv, so only the attacker's own processes carry it.
    Outcome o = RunProgram({"/usr/bin/env", "LD_PRELOAD=" + PreloadMarker(), "GCONV_PATH=" + fAttacker.path(),
                     "CANTOR_MARKER_DIR=" + fAttacker.path(), "PKEXEC_UID=0",
                            // a sanitized client accepts a library ahead of its runtime
                            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", Client(), fTool,
                     "CommandPath=" + InstalledScript()},
                    kNobody);
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(o.result, NobodysRefusal()) << Describe(o);
    std::vector<std::string> markers = Markers();
    // The attacker's own client loaded it (so the library works); root never did.
    EXPECT_NE(std::find(markers.begin(), markers.end(), "preload-ran-as-65534"), markers.end());
    EXPECT_EQ(std::find(markers.begin(), markers.end(), "preload-ran-as-0"), markers.end());
    ExpectToolUnchanged();
}

TEST_F(HelperToolAttackTest, ClosedStandardDescriptorsEndInARefusal) {
    Outcome o = RunProgram({"/bin/sh", "-c", "exec '" + fTool + "' <&- >&- 2>&-"}, kNobody);
    EXPECT_EQ(o.exitStatus, 4) << Describe(o);  // the request cannot be read: a tool failure
    ExpectToolUnchanged();
}

TEST_F(HelperToolAttackTest, TheSelfRepairArgumentGetsNoPrivilegedReference) {
    Outcome o = RunProgram({"/usr/bin/env", "PKEXEC_UID=0", fTool, "--self-repair"}, kNobody);
    EXPECT_EQ(o.exitStatus, 1) << Describe(o);  // 5361: not started by the launcher
    ExpectToolUnchanged();
}

TEST_F(HelperToolAttackTest, TightResourceLimitsEndInARefusal) {
    // Too few descriptors for the authority's checker, no file size at all.
    Outcome o = RunProgram({"/usr/bin/prlimit", "--nofile=8:8", "--fsize=0:0", "--", Client(), fTool, "CommandPath=" + InstalledScript()},
                    kNobody);
    EXPECT_EQ(o.status, 0) << Describe(o);
    // The checker may not even start with so few descriptors.
    EXPECT_TRUE(o.result == NobodysRefusal() || o.result == errAuthorizationInternal) << Describe(o);
    EXPECT_EQ(o.log.find("test-uninstall:"), std::string::npos) << o.log;
    ExpectToolUnchanged();
}

}  // namespace
