// Which installed files the tool accepts to run as root.
#include <UninstallerHelperCommand.h>

#include "HelperToolTestSupport.h"

#include <functional>

using namespace HelperToolTest;

namespace {

// Builds a small chain of root-owned folders with a script at its end, which each case then spoils
// in one place. The chain lies under /run because folders above the script count too, and a
// world-writable one such as /tmp would spoil every case.
class RootOnlyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned files";
        fTop = "/run/cantor-test-chain-" + std::to_string(getpid());
        std::filesystem::create_directories(fTop + "/App/Resources");
        // Folder creation is subject to the umask, so the modes are set outright to give a known
        // starting point.
        for (std::string dir : {fTop, fTop + "/App", fTop + "/App/Resources"}) chmod(dir.c_str(), 0755);
        fScript = fTop + "/App/Resources/uninstall.ss";
        WriteFile(fScript, "#!/bin/sh\n", 0755);
    }
    void TearDown() override {
        // The name is still empty when SetUp skipped, and removal errors are ignored so that
        // cleanup cannot throw.
        std::error_code ignored;
        if (!fTop.empty()) std::filesystem::remove_all(fTop, ignored);
    }
    // Turns the yes-or-no answer and its message buffer into one string: "ok" for an accepted
    // file, otherwise the reported problem.
    std::string Problem(const std::string &path) {
        char problem[512] = {};
        return MoreSecIsRootOnlyFile(path.c_str(), problem, sizeof problem) ? "ok" : problem;
    }
    std::string fTop, fScript;
    TempDir fElsewhere;
};

TEST_F(RootOnlyFileTest, AFileOnlyRootCanChangeIsAccepted) { EXPECT_EQ(Problem(fScript), "ok"); }

TEST_F(RootOnlyFileTest, AnythingAnotherAccountCouldChangeIsRefused) {
    struct Case {
        const char *name;
        std::function<void()> spoil;
        const char *problem;
    };
    // The lambdas capture by reference and so use the paths as they are when called, after SetUp
    // has assigned them again.
    const Case cases[] = {
        {"group-writable script", [&] { chmod(fScript.c_str(), 0775); }, "is writable by other accounts"},
        {"world-writable folder above", [&] { chmod((fTop + "/App").c_str(), 0777); }, "is writable by other accounts"},
        {"script owned by another account", [&] { chown(fScript.c_str(), kNobody, 0); }, "does not belong to root"},
        {"folder above owned by another account", [&] { chown((fTop + "/App/Resources").c_str(), kNobody, 0); }, "does not belong to root"},
        {"not executable", [&] { chmod(fScript.c_str(), 0644); }, "is not an executable file"},
        {"a link into a folder others can write", [&] {
             std::string target = fElsewhere / "anything.ss";
             WriteFile(target, "#!/bin/sh\n", 0755);
             unlink(fScript.c_str());
             symlink(target.c_str(), fScript.c_str());
         },
         "/tmp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the chain before each case; otherwise the first case's mode 0775 would remain
        // and could hide what a later case is meant to show.
        TearDown();
        SetUp();
        c.spoil();
        std::string problem = Problem(fScript);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    // Only the refusal is checked for a relative path and a missing file, not the wording.
    EXPECT_NE(Problem("relative/uninstall.ss"), "ok");
    EXPECT_NE(Problem(fTop + "/App/Resources/missing.ss"), "ok");
}

}  // namespace
