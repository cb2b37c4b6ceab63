// The service's pauses, counted through its test-clock build (every pause is
// written to a log and taken shorter, or kept until a stop), and what waits
// for them: never another Cantor, never a stop.
#include <signal.h>

#include "ServiceTestSupport.h"

namespace {

using namespace CantorTest;
using namespace std::chrono_literals;

class ServicePauses : public ServiceTest {
protected:
    // The pauses of one connection round: six attempts 15 ticks apart.
    static std::vector<std::chrono::nanoseconds> Round() { return std::vector<std::chrono::nanoseconds>(6, 250ms); }
    std::vector<std::chrono::nanoseconds> FirstPauses(std::size_t n) {
        auto pauses = Pauses();
        pauses.resize(std::min(pauses.size(), n));
        return pauses;
    }
};

TEST_F(ServicePauses, UnreachableUserClientCostsSixAttemptsAndSixPausesThenTriesLaterAndPushesNothing) {
    auto id = emulator.Plug();
    emulator.Fault(id, "refuse-connection");
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment());
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return Pauses().size() >= 14 && Count(id, "service-open") >= 13; })) << service.Errors();
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    auto expected = Round();
    expected.push_back(5s);  // the next round comes later, then later still
    expected.insert(expected.end(), 6, 250ms);
    expected.push_back(10s);
    EXPECT_EQ(FirstPauses(14), expected);
    EXPECT_EQ(Restores(id), 0u);
    EXPECT_EQ(Count(id, "reenumerate"), 0u) << "failed connections are no reason to re-enumerate";
}

TEST_F(ServicePauses, RefusedConnectionsAreLoggedOnceAndTheLaterRoundRestores) {
    SaveValues(4, 5, 6);
    auto id = emulator.Plug();
    emulator.Fault(id, "refuse-open-attempts=6");
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment(), PrivateDev());
    if (!WaitForRestores(id)) {
        if (!service.IsRunning()) GTEST_SKIP() << "no private mount namespace here: " << service.Errors();
        FAIL() << "not restored by the later round: " << service.Errors();
    }
    EXPECT_EQ(emulator.GetMixer(id).outputVolume, 5) << "the saved values, not 0/0/0";
    auto expected = Round();
    expected.push_back(5s);
    EXPECT_EQ(Pauses(), expected);
    EXPECT_EQ(Count(id, "service-open"), 7u);
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    EXPECT_EQ(ErrorLines(service, "Cannot connect to the driver of the Cantor at location"), 1u) << service.Errors();
}

TEST_F(ServicePauses, AttemptsGoToTheAttachedCantorEvenWhenAnotherOneAnswers) {
    auto first = emulator.Plug({.location = 0x14100000});
    auto second = emulator.Plug({.location = 0x14200000});
    emulator.Fault(second, "refuse-connection");
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment());
    ASSERT_TRUE(WaitForRestores(first)) << service.Errors();
    ASSERT_TRUE(WaitForCalls(second, "service-open", 6));
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return Pauses().size() >= 6; }));
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    EXPECT_EQ(FirstPauses(6), Round());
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
    // Here the pauses lie between the tries, so eleven tries make ten pauses. Waiting for
    // plugin-destroy first makes sure that the device has been given up and no further pause can
    // follow.
    EXPECT_EQ(Pauses(), std::vector<std::chrono::nanoseconds>(10, 1s));
    EXPECT_EQ(Count(id, "reenumerate"), 0u);
}

// One Cantor that waits (held open elsewhere while it is re-enumerated, or
// refusing its connection) and one good Cantor attached after it: the good
// one is restored while the other still waits, and SIGINT or SIGTERM ends
// the wait at once. The test clock keeps every pause until the stop, so a
// good Cantor that waited for the other would never be restored.
struct BlockedCase {
    const char *name;
    PlugOptions plug;
    const char *fault;
    int signal;
};
void PrintTo(const BlockedCase &c, std::ostream *os) { *os << c.name; }

class ServiceBlockedCantor : public ServicePauses, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(ServiceBlockedCantor, DelaysNoOtherCantorAndAStopEndsItsWait) {
    const BlockedCase &c = GetParam();
    SaveValues(1, 2, 3);
    auto blocked = emulator.Plug(c.plug);
    emulator.Fault(blocked, c.fault);
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment(0));
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return Pauses().size() == 1; })) << "the blocked Cantor's wait: " << service.Errors();
    auto good = emulator.Plug({.location = 0x14900000});
    ASSERT_TRUE(WaitForRestores(good)) << "the good Cantor waited for the blocked one";
    EXPECT_EQ(Pauses().size(), 1u) << "the blocked Cantor is still in its first pause";
    service.Signal(c.signal);
    EXPECT_EQ(service.WaitForExit(), 0) << "the wait was not cut short";
    EXPECT_EQ(Count(blocked, "device-open"), c.plug.driver == "none" ? 1u : 0u);
    EXPECT_LE(Count(blocked, "service-open"), 1u);
    EXPECT_EQ(service.Errors(), "") << "a stop is no failure";
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceBlockedCantor,
                         ::testing::Values(BlockedCase{"HeldOpenSigint", {.driver = "none"}, "hold-open=3600", SIGINT},
                                           BlockedCase{"HeldOpenSigterm", {.driver = "none"}, "hold-open=3600", SIGTERM},
                                           BlockedCase{"RefusingSigint", {}, "refuse-connection", SIGINT},
                                           BlockedCase{"RefusingSigterm", {}, "refuse-connection", SIGTERM}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
