// The install step puts the service and its systemd unit under a prefix; the
// unit confines the service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "ShellCommand.h"
#include "TestFiles.h"

namespace {

using CantorTest::RunShell;

// One installation into a temporary prefix for all tests of the suite.
class ServiceInstall : public ::testing::Test {
protected:
    // The whole suite shares these: SetUpTestSuite writes them once, the tests only read them. The
    // status starts at -1, so when mkdtemp fails and the install step never runs, SetUp still
    // fails each test.
    static inline std::string prefix;
    static inline std::string installLog;
    static inline int installStatus = -1;

    static void SetUpTestSuite() {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/cantor-install-XXXXXX";
        if (!mkdtemp(pattern)) return;
        prefix = pattern;
        // The install step also makes the machine's shared settings file: keep it below the prefix.
        installLog = RunShell("CANTOR_FOLDER_ROOT='" + prefix + "' cmake --install '" CANTOR_BINARY_DIR "' --prefix '" + prefix + "'", &installStatus);
    }
    static void TearDownTestSuite() {
        if (!prefix.empty()) std::filesystem::remove_all(prefix);
    }
    // A fatal failure here keeps the test body from running, so no test examines a half-made
    // installation.
    void SetUp() override { ASSERT_EQ(installStatus, 0) << installLog; }

    static std::string UnitPath() { return prefix + "/lib/systemd/system/CantorCS.service"; }
    static std::string Unit() { return TestSupport::ReadFile(UnitPath()); }
};

TEST_F(ServiceInstall, PrefixGetsTheExecutableAndAUnitThatStartsItAndStopsItWithSigint) {
    const std::string executable = prefix + "/bin/CantorCS";
    EXPECT_EQ(access(executable.c_str(), X_OK), 0) << installLog;
    const std::string unit = Unit();
    ASSERT_FALSE(unit.empty()) << installLog;
    // The closing newline pins the end of the line: the unit must name the executable under this
    // very prefix and pass it no arguments.
    EXPECT_NE(unit.find("ExecStart=" + executable + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("KillSignal=SIGINT\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << "READY once the monitor is armed: " << unit;
    EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);

    int status = 0;
    EXPECT_EQ(RunShell("'" + executable + "' -v", &status), "1.9.1\n");
    EXPECT_EQ(status, 0);
}

TEST_F(ServiceInstall, TheUnitIsRatedThreeOrSaferByTheOfflineSecurityAnalysis) {
    int status = 0;
    // Only the exit status counts here: it is nonzero when the shell finds no such command.
    RunShell("command -v systemd-analyze", &status);
    if (status != 0) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): the unit's exposure cannot be rated";
    const std::string report = RunShell("systemd-analyze security --offline=true --no-pager '" + UnitPath() + "'", &status);
    ASSERT_EQ(status, 0) << report;
    const std::string overall = "Overall exposure level for CantorCS.service: ";
    const auto at = report.find(overall);
    ASSERT_NE(at, std::string::npos) << report;
    char *end = nullptr;
    const double exposure = std::strtod(report.c_str() + at + overall.size(), &end);
    // When strtod reads no number it returns 0 and leaves end at its start. Without this check, an
    // unreadable rating would count as 0.0 and pass the limit of 3.0 below.
    ASSERT_NE(end, report.c_str() + at + overall.size()) << report;
    EXPECT_LE(exposure, 3.0) << report;
}

}  // namespace
