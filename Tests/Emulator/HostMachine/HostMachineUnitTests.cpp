// The host machine's systemd unit, as the install step writes it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ProgramRun.h"

namespace {

// Each test gets its own temporary prefix: cmake runs the install script in script mode there, and
// the written unit is read whole into fUnit. The tests then work on that text or on the file at
// UnitPath().
class HostMachineUnit : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cantor-host-unit-XXXXXX";
        // mkdtemp fills in the X's in place, so the pattern is a writable array and fPrefix is
        // copied from it only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        fPrefix = pattern;
        auto run = TestSupport::RunProgram({"/usr/bin/cmake", "-DCMAKE_INSTALL_PREFIX=" + fPrefix,
                                            "-DCANTOR_HOST_MACHINE_UNIT_TEMPLATE=" CANTOR_HOST_MACHINE_UNIT_TEMPLATE, "-P",
                                            CANTOR_HOST_MACHINE_UNIT_SCRIPT});
        // A fatal failure here skips the test body but not TearDown, so the folder is still
        // removed.
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        std::ifstream file(UnitPath());
        std::stringstream text;
        text << file.rdbuf();
        fUnit = text.str();
    }
    void TearDown() override { std::filesystem::remove_all(fPrefix); }
    std::string UnitPath() const { return fPrefix + "/lib/systemd/system/cantor-host-machine.service"; }

    std::string fPrefix;
    std::string fUnit;
};

}  // namespace

TEST_F(HostMachineUnit, StartsTheHostMachineAsANotifyServiceBeforeCantorCS) {
    // The newline in the search text pins the end of the command: an argument added after "host"
    // would fail the test.
    EXPECT_NE(fUnit.find("ExecStart=" + fPrefix + "/bin/cantor-emulator serve --machine host\n"), std::string::npos) << fUnit;
    EXPECT_NE(fUnit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(fUnit.find("Before=CantorCS.service\n"), std::string::npos);
    EXPECT_NE(fUnit.find("Conflicts=cantor-emulator.service\n"), std::string::npos);
    EXPECT_NE(fUnit.find("KillSignal=SIGINT\n"), std::string::npos);
    // The three lines are searched as one string, so they must also stay adjacent and in this
    // order.
    EXPECT_NE(fUnit.find("DevicePolicy=closed\nDeviceAllow=char-alsa rw\nDeviceAllow=char-usb_device rw\n"), std::string::npos);
}

TEST_F(HostMachineUnit, IsRatedTwoOrSaferByTheOfflineSecurityAnalysis) {
    if (!std::filesystem::exists("/usr/bin/systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): the unit's exposure cannot be rated";
    auto report = TestSupport::RunProgram({"/usr/bin/systemd-analyze", "security", "--offline=yes", "--no-pager", UnitPath()});
    ASSERT_EQ(report.exitStatus, 0) << report.out << report.err;
    const std::string overall = "Overall exposure level for cantor-host-machine.service: ";
    auto at = report.out.find(overall);
    ASSERT_NE(at, std::string::npos) << report.out;
    // strtod starts right behind the label and stops at the first character that is not part of
    // the number, so "1.8 OK" would be read as 1.8.
    EXPECT_LE(std::strtod(report.out.c_str() + at + overall.size(), nullptr), 2.0) << report.out;
}
