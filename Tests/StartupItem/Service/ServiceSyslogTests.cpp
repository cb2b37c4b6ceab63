// The one system-log message, caught on a private /dev/log: the service runs
// in its own mount namespace whose /dev holds links to the real devices and a
// log socket of this test.
#include "ServiceTestSupport.h"

namespace {

using namespace CantorTest;

// Checks what reaches the system log when re-enumerating a device fails and when it succeeds. Each
// test sets up its devices in the emulator, starts the service through Wrapper() and waits for a
// recorded call. It then interrupts the service and waits for its exit before reading the socket,
// so no message can still be on its way.
class ServiceSyslog : public ServiceTest {
protected:
    // Bound before any test body starts the service; the wrapper's link to "$0"/log leads to this
    // path.
    PrivateLog systemLog{emulator.Folder() + "/log"};

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        ASSERT_TRUE(systemLog.IsOpen());
    }

    std::vector<std::string> Wrapper() {
        // The first argument after the script becomes $0, here the emulator's folder, and the rest
        // becomes "$@". The real /dev must be bound aside first, because the tmpfs hides it. The
        // final exec keeps the process id, so signals reach the service and not a shell.
        const std::string script =
            "set -e; old=\"$0\"/olddev; mkdir -p \"$old\"; mount --bind /dev \"$old\"; mount -t tmpfs -o mode=755 tmpfs /dev; "
            "for f in \"$old\"/*; do ln -s \"$f\" /dev/; done; ln -s \"$0\"/log /dev/log; exec \"$@\"";
        return {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", script, emulator.Folder()};
    }
};

TEST_F(ServiceSyslog, FailingReEnumerationWritesTheMessageOnceAtLogErr) {
    auto first = emulator.Plug({.driver = "none"});
    emulator.Fault(first, "reenumerate-fails");
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment(), Wrapper());
    // A service that has already ended points to a failed wrapper, so the test is skipped; one
    // still running without the call is a failure.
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
    auto messages = systemLog.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // The priority is facility * 8 + severity: user (1) and error (3) give 11.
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
    EXPECT_TRUE(systemLog.Messages().empty());
}

}  // namespace
