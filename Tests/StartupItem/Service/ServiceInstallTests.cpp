// The install step puts the service and its systemd unit under a prefix.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

std::string RunShell(const std::string &command, int *status) {
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
    *status = pipe ? pclose(pipe) : -1;
    return output;
}

TEST(ServiceInstall, PrefixGetsTheExecutableAndAUnitThatStartsItAndStopsItWithSigint) {
    char pattern[] = "/tmp/cantor-install-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string prefix = pattern;
    int status = 0;
    // The install step also makes the machine's shared settings file: keep it below the prefix.
    std::string log = RunShell("CANTOR_FOLDER_ROOT='" + prefix + "' cmake --install '" CANTOR_BINARY_DIR "' --prefix '" + prefix + "'", &status);
    ASSERT_EQ(status, 0) << log;

    const std::string executable = prefix + "/bin/CantorCS";
    EXPECT_EQ(access(executable.c_str(), X_OK), 0) << log;
    std::ifstream unitFile(prefix + "/lib/systemd/system/CantorCS.service");
    ASSERT_TRUE(unitFile.good()) << log;
    std::stringstream unit;
    unit << unitFile.rdbuf();
    EXPECT_NE(unit.str().find("ExecStart=" + executable + "\n"), std::string::npos) << unit.str();
    EXPECT_NE(unit.str().find("KillSignal=SIGINT\n"), std::string::npos) << unit.str();
    EXPECT_NE(unit.str().find("WantedBy=multi-user.target"), std::string::npos);

    EXPECT_EQ(RunShell("'" + executable + "' -v", &status), "1.9.1\n");
    EXPECT_EQ(status, 0);
    std::filesystem::remove_all(prefix);
}

}  // namespace
