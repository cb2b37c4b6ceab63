// The pauses the service takes between connection attempts and while a
// device is held open, counted through its test-clock build (every pause is
// written to a log and taken 1000 times shorter).
#include <fstream>
#include <sstream>

#include "ServiceTestSupport.h"

namespace {

using namespace CantorTest;
using namespace std::chrono_literals;

class ServicePauses : public ServiceTest {
protected:
    std::string pauseLog = emulator.Folder() + "/pauses.log";

    std::vector<std::string> ClockEnvironment(int scale = 1000) {
        auto env = Environment();
        env.push_back("CANTOR_TEST_CLOCK_SCALE=" + std::to_string(scale));
        env.push_back("CANTOR_TEST_PAUSE_LOG=" + pauseLog);
        return env;
    }

    std::vector<std::chrono::nanoseconds> Pauses() {
        std::ifstream in(pauseLog);
        std::vector<std::chrono::nanoseconds> pauses;
        std::string word;
        long long ns = 0;
        while (in >> word >> ns) pauses.emplace_back(ns);
        return pauses;
    }
};

TEST_F(ServicePauses, UnreachableUserClientCostsSixAttemptsAndSixPausesAndPushesNothing) {
    auto id = emulator.Plug();
    emulator.Fault(id, "refuse-connection");
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment());
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return Pauses().size() >= 6; })) << service.Errors();
    service.Interrupt();  // kept until the attach is handled; the teardown follows
    ASSERT_EQ(service.WaitForExit(), 0);
    EXPECT_EQ(Pauses(), std::vector<std::chrono::nanoseconds>(6, 250ms)) << "six pauses of 15 ticks";
    EXPECT_EQ(Count(id, "service-open"), 6u);
    EXPECT_EQ(Restores(id), 0u);
    EXPECT_EQ(Count(id, "reenumerate"), 0u) << "failed connections are no reason to re-enumerate";
}

TEST_F(ServicePauses, AttemptsGoToTheAttachedCantorEvenWhenAnotherOneAnswers) {
    auto first = emulator.Plug({.location = 0x14100000});
    auto second = emulator.Plug({.location = 0x14200000});
    emulator.Fault(second, "refuse-connection");
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment());
    ASSERT_TRUE(WaitForRestores(first)) << service.Errors();
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return Pauses().size() >= 6; }));
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    EXPECT_EQ(Pauses(), std::vector<std::chrono::nanoseconds>(6, 250ms));
    EXPECT_EQ(Count(second, "service-open"), 6u);
    EXPECT_EQ(Count(first, "service-open"), 1u) << "the answering Cantor is not taken instead";
    EXPECT_EQ(Restores(first), 1u);
    EXPECT_EQ(Restores(second), 0u);
}

TEST_F(ServicePauses, DeviceHeldOpenIsTriedElevenTimesOneSecondApart) {
    auto id = emulator.Plug({.driver = "none"});
    emulator.Fault(id, "hold-open=3600");
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment());
    ASSERT_TRUE(WaitForCalls(id, "device-open", 11));
    ASSERT_TRUE(WaitForCalls(id, "plugin-destroy"));
    EXPECT_EQ(Pauses(), std::vector<std::chrono::nanoseconds>(10, 1s));
    EXPECT_EQ(Count(id, "reenumerate"), 0u);
}

TEST_F(ServicePauses, SigintDuringTheBlockingWaitIsKeptAndEndsTheServiceAfterIt) {
    auto id = emulator.Plug({.driver = "none"});
    emulator.Fault(id, "hold-open=3600");
    // 20 times faster: the ten pauses take half a second, long enough to
    // interrupt in the middle of them.
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment(20));
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return Pauses().size() >= 2; }));
    service.Interrupt();
    auto status = service.WaitForExit(5000ms);
    ASSERT_TRUE(status.has_value()) << "the SIGINT was lost";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(Count(id, "device-open"), 11u) << "the wait runs to its end before the service stops";
    EXPECT_EQ(Count(id, "plugin-destroy"), 1u);
}

}  // namespace
