// The service's log lines, caught on a private /dev/log: the service runs in
// its own mount namespace whose /dev holds links to the real devices and a
// log socket of this test, or no log socket at all.
#include "ServiceTestSupport.h"

namespace {

using namespace CantorTest;

// Plugs Cantors with the driver "none" into the emulator, which leads the service to ask for a
// re-enumeration, and checks what it then logs. A fault on the device decides whether the
// re-enumeration fails, and the path handed to PrivateDev decides where the lines go. Each test
// waits for a recorded emulator call, interrupts the service and judges the log after its exit.
class ServiceSyslog : public ServiceTest {
protected:
    PrivateLog systemLog{emulator.Folder() + "/log"};

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        ASSERT_TRUE(systemLog.IsOpen());
    }
};

TEST_F(ServiceSyslog, FailingReEnumerationWritesTheMessageOnceAtLogErrWithItsCause) {
    auto first = emulator.Plug({.driver = "none"});
    emulator.Fault(first, "reenumerate-fails");
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment(), PrivateDev(systemLog.Path()));
    // A missing call has two readings: a service that is no longer running never got its
    // namespace, so the test is skipped, while one still running is a real failure.
    if (!WaitForCalls(first, "reenumerate")) {
        if (!service.IsRunning()) GTEST_SKIP() << "no private mount namespace here: " << service.Errors();
        FAIL() << "no re-enumeration asked for";
    }
    auto second = emulator.Plug({.driver = "none"});
    emulator.Fault(second, "reenumerate-fails");
    auto cantor = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(cantor));
    std::vector<std::string> messages;
    // Messages() empties the socket, so each poll yields only what is new and the results must be
    // gathered in arrival order.
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] {
        auto more = systemLog.Messages();
        messages.insert(messages.end(), more.begin(), more.end());
        return messages.size() >= 2;
    }));
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0) << service.Errors();
    // Datagrams stay queued after their sender has exited, so this last read catches a surplus
    // message written during the shutdown.
    auto more = systemLog.Messages();
    messages.insert(messages.end(), more.begin(), more.end());
    ASSERT_EQ(messages.size(), 2u) << "the message and its cause, for the one re-enumeration";
    // The priority is facility times 8 plus severity: user (1) * 8 + LOG_ERR (3) = 11.
    for (const auto &message : messages) EXPECT_EQ(message.rfind("<11>", 0), 0u) << "LOG_ERR with the default facility: " << message;
    EXPECT_NE(messages[0].find("Unable to obtain access to Rapidline USB device. Try re-installing the Velto software."), std::string::npos)
        << messages[0];
    EXPECT_NE(messages[1].find("failed: 0xe00002ed"), std::string::npos) << "the re-enumeration's result: " << messages[1];
    EXPECT_EQ(service.Errors(), "") << "with a system log, nothing goes to standard error";
}

TEST_F(ServiceSyslog, SuccessfulReEnumerationLogsNothing) {
    auto id = emulator.Plug({.driver = "none"});
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment(), PrivateDev(systemLog.Path()));
    if (!WaitForCalls(id, "plugin-destroy")) {
        if (!service.IsRunning()) GTEST_SKIP() << "no private mount namespace here: " << service.Errors();
        FAIL() << "no re-enumeration";
    }
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    // Read only after the exit, so that silence covers the whole run.
    EXPECT_TRUE(systemLog.Messages().empty());
}

TEST_F(ServiceSyslog, WithoutASystemLogTheLinesGoToStandardError) {
    auto id = emulator.Plug({.driver = "none"});
    emulator.Fault(id, "reenumerate-fails");
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment(), PrivateDev());
    if (!WaitForCalls(id, "reenumerate")) {
        if (!service.IsRunning()) GTEST_SKIP() << "no private mount namespace here: " << service.Errors();
        FAIL() << "no re-enumeration asked for";
    }
    // The awaited call is recorded before its result can be logged, so the line needs a wait of
    // its own.
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return ErrorLines(service, "failed: 0xe00002ed") == 1; })) << service.Errors();
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    EXPECT_EQ(ErrorLines(service, "CantorCS: Unable to obtain access to Rapidline USB device."), 1u) << service.Errors();
    EXPECT_TRUE(systemLog.Messages().empty());
}

}  // namespace
