// The one system-log message, caught on a private /dev/log: the service runs
// in its own mount namespace whose /dev holds links to the real devices and a
// log socket of this test.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "ServiceTestSupport.h"

namespace {

using namespace CantorTest;

class ServiceSyslog : public ServiceTest {
protected:
    int fLog = -1;
    std::string logPath = emulator.Folder() + "/log";

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        fLog = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fLog, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(logPath.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, logPath.c_str());
        ASSERT_EQ(bind(fLog, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    void TearDown() override {
        if (fLog >= 0) close(fLog);
    }

    std::vector<std::string> Wrapper() {
        const std::string script =
            "set -e; old=\"$0\"/olddev; mkdir -p \"$old\"; mount --bind /dev \"$old\"; mount -t tmpfs -o mode=755 tmpfs /dev; "
            "for f in \"$old\"/*; do ln -s \"$f\" /dev/; done; ln -s \"$0\"/log /dev/log; exec \"$@\"";
        return {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", script, emulator.Folder()};
    }

    std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        char buffer[2048];
        for (;;) {
            ssize_t n = recv(fLog, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            messages.emplace_back(buffer, static_cast<size_t>(n));
        }
        return messages;
    }
};

TEST_F(ServiceSyslog, FailingReEnumerationWritesTheMessageOnceAtLogErr) {
    auto first = emulator.Plug({.driver = "none"});
    emulator.Fault(first, "reenumerate-fails");
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment(), Wrapper());
    if (!WaitForCalls(first, "reenumerate")) {
        if (!service.IsRunning()) GTEST_SKIP() << "no private mount namespace here: " << service.Errors();
        FAIL() << "no re-enumeration asked for";
    }
    auto second = emulator.Plug({.driver = "none"});
    emulator.Fault(second, "reenumerate-fails");
    auto cantor = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(cantor));
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0) << service.Errors();
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("<11>", 0), 0u) << "LOG_ERR with the default facility: " << messages[0];
    EXPECT_NE(messages[0].find("Unable to obtain access to Rapidline USB device. Try re-installing the Velto software."), std::string::npos)
        << messages[0];
}

TEST_F(ServiceSyslog, SuccessfulReEnumerationLogsNothing) {
    auto id = emulator.Plug({.driver = "none"});
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment(), Wrapper());
    if (!WaitForCalls(id, "plugin-destroy")) {
        if (!service.IsRunning()) GTEST_SKIP() << "no private mount namespace here: " << service.Errors();
        FAIL() << "no re-enumeration";
    }
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    EXPECT_TRUE(Messages().empty());
}

}  // namespace
