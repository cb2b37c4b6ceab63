// The service and its machine: the machine restarted under it, started after
// it or never, an event overflow, and what systemd and a shell see of it.
#include <signal.h>

#include "ServiceTestSupport.h"

namespace {

using namespace CantorTest;

constexpr auto kLong = std::chrono::milliseconds(15000);

class ServiceMachine : public ServiceTest {
protected:
    // Plugs a Cantor and waits for its one restore.
    std::uint64_t PlugAndRestore(std::uint32_t location) {
        auto id = emulator.Plug({.location = location});
        EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return Restores(id) >= 1; }, kLong)) << "device " << id << " was not restored";
        return id;
    }
};

// Stopped with SIGINT or killed, the machine comes back empty on the same
// socket: the service notices the hang-up, monitors again after its back-off
// and restores the Cantors of the new machine, each once.
class ServiceMachineRestart : public ServiceMachine, public ::testing::WithParamInterface<int> {};

TEST_P(ServiceMachineRestart, CantorsOfTheNewMachineAreEachRestoredOnce) {
    SaveValues(9, -9, 90);
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment(100), PrivateDev());
    auto before = emulator.Plug();
    if (!WaitForRestores(before)) {
        if (!service.IsRunning()) GTEST_SKIP() << "no private mount namespace here: " << service.Errors();
        FAIL() << service.Errors();
    }
    emulator.Stop(GetParam());
    emulator.Start();
    auto already = PlugAndRestore(0x14100000);
    auto later = PlugAndRestore(0x14200000);
    EXPECT_EQ(emulator.GetMixer(later).monitorMix, 90);
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0) << service.Errors();
    EXPECT_EQ(Restores(already), 1u);
    EXPECT_EQ(Restores(later), 1u);
    EXPECT_EQ(ErrorLines(service, "Lost the device registry"), 1u) << service.Errors();
    EXPECT_EQ(ErrorLines(service, "Monitoring USB devices again"), 1u) << service.Errors();
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceMachineRestart, ::testing::Values(SIGINT, SIGKILL),
                         [](const auto &info) { return std::string(info.param == SIGINT ? "Interrupted" : "Killed"); });

TEST_F(ServiceMachine, StartedBeforeTheMachineItWaitsForItAndRestores) {
    emulator.Stop();
    // Twice as fast: its pauses before giving up add up to 15 s.
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment(2));
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return !Pauses().empty(); })) << "it did not wait: " << service.Errors();
    emulator.Start();
    auto already = emulator.Plug({.location = 0x14100000});
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return Restores(already) >= 1; }, kLong)) << service.Errors();
    auto later = PlugAndRestore(0x14200000);
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    EXPECT_EQ(Restores(already), 1u);
    EXPECT_EQ(Restores(later), 1u);
}

TEST_F(ServiceMachine, WithoutAMachineItSaysWhyAndExitsWithOne) {
    emulator.Stop();
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment(), PrivateDev());
    auto status = service.WaitForExit(kLong);
    ASSERT_TRUE(status.has_value());
    if (*status != 1 && service.Errors().find("unshare") != std::string::npos) GTEST_SKIP() << service.Errors();
    EXPECT_EQ(*status, 1) << "so that systemd restarts it: " << service.Errors();
    EXPECT_EQ(ErrorLines(service, "Cannot start monitoring USB devices: 0xe00002ed"), 1u) << service.Errors();
    // The pauses grew from 0.25 s and stopped short of 30 s in all.
    auto pauses = Pauses();
    ASSERT_FALSE(pauses.empty());
    EXPECT_EQ(pauses.front(), std::chrono::milliseconds(250));
    std::chrono::nanoseconds total{0};
    for (auto pause : pauses) total += pause;
    EXPECT_LE(total, std::chrono::seconds(30));
    EXPECT_GE(total, std::chrono::seconds(15));
}

// The service takes no events while it is stopped: the machine's port fills
// and drops the events past 1024. Every Cantor is still restored, once.
TEST_F(ServiceMachine, AnEventOverflowLosesNoAttach) {
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    auto before = PlugAndRestore(0x14100000);
    kill(service.Pid(), SIGSTOP);
    for (int i = 0; i < 1030; ++i) emulator.Plug({.vendor = 0x1234, .driver = "none"});
    auto dropped = emulator.Plug({.location = 0x14200000});
    kill(service.Pid(), SIGCONT);
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return Restores(dropped) >= 1; }, kLong)) << "the dropped attach was lost";
    auto after = PlugAndRestore(0x14300000);
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    for (auto id : {before, dropped, after}) EXPECT_EQ(Restores(id), 1u) << "device " << id;
}

// Type=notify: READY once the monitor is armed (the Cantor attached before
// the start is already restored), STOPPING at a stop.
TEST_F(ServiceMachine, TellsSystemdWhenItIsReadyAndWhenItStops) {
    PrivateLog notify(emulator.Folder() + "/notify");
    ASSERT_TRUE(notify.IsOpen());
    auto id = emulator.Plug();
    auto environment = Environment();
    environment.push_back("NOTIFY_SOCKET=" + notify.Path());
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, environment);
    std::vector<std::string> messages;
    auto received = [&](const std::string &text) {
        return EmulatorFixture::WaitFor([&] {
            auto more = notify.Messages();
            messages.insert(messages.end(), more.begin(), more.end());
            return std::find(messages.begin(), messages.end(), text) != messages.end();
        });
    };
    ASSERT_TRUE(received("READY=1")) << service.Errors();
    EXPECT_EQ(Restores(id), 1u) << "READY came before the monitor was armed";
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
    EXPECT_TRUE(received("STOPPING=1"));
    EXPECT_EQ(messages, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// A shell that starts a background job passes SIGINT as ignored; a parent
// may pass it blocked. Both are undone before anything else.
TEST_F(ServiceMachine, InheritedIgnoredAndBlockedSignalsStillStopIt) {
    const std::vector<std::string> wrapper = {
        "/usr/bin/python3", "-c",
        "import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM}); "
        "signal.signal(signal.SIGINT, signal.SIG_IGN); signal.signal(signal.SIGTERM, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])"};
    for (int signal : {SIGINT, SIGTERM}) {
        ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment(), wrapper);
        PlugAndRestore(0x14000000 + static_cast<std::uint32_t>(signal));
        service.Signal(signal);
        EXPECT_EQ(service.WaitForExit(), 0) << "signal " << signal << ": " << service.Errors();
    }
}

}  // namespace
