// Matching notifications arriving on a notification port's run-loop source,
// and the rule that only a drained iterator is called back.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "EmulatorFixture.h"
#include "IOKitTestSupport.h"

using namespace IOKitTest;

namespace {

// What a test's callback has seen. Clearing `drain` makes the callback leave its objects in the
// iterator, which keeps the notification from being armed again.
struct Seen {
    int calls = 0;
    bool drain = true;
    std::vector<std::string> classes;
};

// Gets the fixture's Seen through refcon. The call is counted before the early return, so calls
// that do not drain are counted too. Each object drained carries a reference that must be released
// here.
void Callback(void *refcon, io_iterator_t iterator) {
    auto *seen = static_cast<Seen *>(refcon);
    ++seen->calls;
    if (!seen->drain) return;
    for (io_object_t object : Drain(iterator)) {
        seen->classes.push_back(ClassOf(object));
        IOObjectRelease(object);
    }
}

// Gives each test its own emulator and a notification port whose source is already on the current
// run loop in the default mode. Callbacks therefore arrive only while the test runs that loop, on
// the test's own thread, and fSeen needs no lock.
class IOKitNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        fPort = IONotificationPortCreate(kIOMasterPortDefault);
        ASSERT_NE(fPort, nullptr);
        // A Get function lends its result, so the source is not released here or in TearDown.
        CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(fPort);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(IONotificationPortGetRunLoopSource(fPort), source) << "the port owns one source";
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    }
    void TearDown() override {
        // Both checks matter: TearDown also runs after a failed SetUp, and a test may have
        // destroyed the port already or never have filled fIterator.
        if (fIterator) IOObjectRelease(fIterator);
        if (fPort) IONotificationPortDestroy(fPort);
    }
    void Add(const char *type, const char *className) {
        // The call consumes the matching dictionary's reference, so nothing is released here. The
        // callback record and iterator are fixture members because they are needed long after this
        // function returns.
        ASSERT_EQ(IOServiceAddMatchingNotification(fPort, type, IOServiceMatching(className), Callback, &fSeen, &fIterator), KERN_SUCCESS);
    }

    CantorTest::EmulatorFixture emulator;
    IONotificationPortRef fPort = nullptr;
    io_iterator_t fIterator = 0;
    Seen fSeen;
};

TEST_F(IOKitNotifications, FirstMatchListsPresentDevicesThenReportsNewOnesOnTheRunLoop) {
    emulator.Plug();
    Add(kIOFirstMatchNotification, "IOUSBDevice");
    // Emptying the iterator does two jobs: it lists the device already plugged in, and it arms the
    // notification for the next one.
    auto present = Drain(fIterator);
    EXPECT_EQ(present.size(), 1u);
    ReleaseAll(present);
    EXPECT_EQ(fSeen.calls, 0) << "the present devices come through the iterator, not the callback";

    emulator.Plug({.product = 0x0042, .driver = "none"});
    ASSERT_TRUE(RunUntil([&] { return fSeen.calls == 1; }));
    EXPECT_EQ(fSeen.classes, (std::vector<std::string>{"IOUSBDevice"}));
    // No draining is needed here, as the callback emptied the iterator itself and so armed it
    // again.
    emulator.Plug();
    ASSERT_TRUE(RunUntil([&] { return fSeen.calls == 2; }));
    EXPECT_EQ(fSeen.classes.size(), 2u);
}

TEST_F(IOKitNotifications, UndrainedIteratorIsNotCalledBackUntilDrained) {
    Add(kIOFirstMatchNotification, "IOUSBDevice");
    // Not drained: the arrival is recorded in the iterator, without a call.
    emulator.Plug();
    // With false as the last argument the loop runs for the full 0.2 seconds instead of returning
    // after one source, which gives an unwanted callback time to show up.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.2, false);
    EXPECT_EQ(fSeen.calls, 0);
    auto waiting = Drain(fIterator);
    EXPECT_EQ(waiting.size(), 1u);
    ReleaseAll(waiting);
    // Armed now: the next one calls back; a callback that does not drain
    // stops the calls again.
    fSeen.drain = false;
    emulator.Plug();
    // The first call has to be seen before the next device is plugged in. Otherwise one call could
    // cover both arrivals, and the test would not show that calls have stopped.
    ASSERT_TRUE(RunUntil([&] { return fSeen.calls == 1; }));
    emulator.Plug();
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.2, false);
    EXPECT_EQ(fSeen.calls, 1);
    // One entry was left behind by the callback that did not drain, and the other arrived
    // afterwards without a call.
    auto both = Drain(fIterator);
    EXPECT_EQ(both.size(), 2u);
    ReleaseAll(both);
}

TEST_F(IOKitNotifications, TerminationIsReportedWhenADeviceIsUnplugged) {
    auto id = emulator.Plug();
    Add(kIOTerminatedNotification, "IOUSBDevice");
    // Nothing has been unplugged yet, so the list is empty, but the drain is still required to arm
    // the notification.
    EXPECT_TRUE(Drain(fIterator).empty());
    emulator.Unplug(id);
    ASSERT_TRUE(RunUntil([&] { return fSeen.calls == 1; }));
    EXPECT_EQ(fSeen.classes.size(), 1u);
}

TEST_F(IOKitNotifications, UnknownTypesAndMissingArgumentsAreRefused) {
    // A local iterator keeps the refused calls away from fIterator, which TearDown would release.
    io_iterator_t iterator = 0;
    EXPECT_EQ(IOServiceAddMatchingNotification(fPort, "IOServiceSomething", IOServiceMatching("IOUSBDevice"), Callback, &fSeen, &iterator),
              kIOReturnUnsupported);
    EXPECT_EQ(IOServiceAddMatchingNotification(nullptr, kIOFirstMatchNotification, IOServiceMatching("IOUSBDevice"), Callback, &fSeen, &iterator),
              kIOReturnBadArgument);
    EXPECT_EQ(IOServiceAddMatchingNotification(fPort, kIOFirstMatchNotification, nullptr, Callback, &fSeen, &iterator), kIOReturnBadArgument);
}

TEST_F(IOKitNotifications, DestroyingThePortTakesItsSourceOffTheRunLoopAndLeavesNothing) {
    Add(kIOFirstMatchNotification, "IOUSBDevice");
    ReleaseAll(Drain(fIterator));
    CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(fPort);
    std::size_t descriptors = OpenDescriptors();
    IONotificationPortDestroy(fPort);
    // Keeps TearDown from destroying the port a second time.
    fPort = nullptr;
    EXPECT_FALSE(CFRunLoopContainsSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode));
    EXPECT_EQ(OpenDescriptors(), descriptors - 1) << "the port's socket is closed";
    emulator.Plug();
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, false);
    EXPECT_EQ(fSeen.calls, 0);
}

// Past 1024 waiting events the machine drops new ones and says so: the
// port looks for the missed entries itself, and hands each one out once.
TEST_F(IOKitNotifications, EventsDroppedByAFullPortAreFoundAgainAndEachEntryComesOnce) {
    std::vector<std::uint64_t> ids;
    // A lambda without captures converts to the plain function pointer the call takes, so the id
    // list has to travel through refcon.
    auto collect = [](void *refcon, io_iterator_t iterator) {
        for (io_object_t object : Drain(iterator)) {
            std::uint64_t id = 0;
            IORegistryEntryGetRegistryEntryID(object, &id);
            static_cast<std::vector<std::uint64_t> *>(refcon)->push_back(id);
            IOObjectRelease(object);
        }
    };
    ASSERT_EQ(IOServiceAddMatchingNotification(fPort, kIOFirstMatchNotification, IOServiceMatching("IOUSBDevice"), collect, &ids, &fIterator),
              KERN_SUCCESS);
    EXPECT_TRUE(Drain(fIterator).empty());
    // Six more than the 1024 events that can wait, so some arrivals can only be found by looking
    // for them.
    constexpr std::size_t kPlugged = 1030;  // the run loop does not run meanwhile: the port overflows
    for (std::size_t i = 0; i < kPlugged; ++i) emulator.Plug({.vendor = 0x1234, .driver = "none"});
    ASSERT_TRUE(RunUntil([&] { return ids.size() >= kPlugged; })) << ids.size() << " of " << kPlugged;
    // One more device after the recovery shows that ordinary reporting still works.
    emulator.Plug({.vendor = 0x1234, .driver = "none"});
    ASSERT_TRUE(RunUntil([&] { return ids.size() >= kPlugged + 1; }));
    // The waits above end as soon as enough ids are there. This extra time lets late duplicates
    // arrive before the exact count is checked.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, false);
    EXPECT_EQ(ids.size(), kPlugged + 1);
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size()) << "an entry came twice";
}

// The machine going away ends the port's notifications: the callback runs
// once more and the iterator is no longer valid.
class IOKitNotificationsMachineGone : public IOKitNotifications, public ::testing::WithParamInterface<int> {};

TEST_P(IOKitNotificationsMachineGone, CallsBackOnceWithAnInvalidIterator) {
    Add(kIOFirstMatchNotification, "IOUSBDevice");
    // The notification must be armed first, or the callback could not report the machine's end.
    ReleaseAll(Drain(fIterator));
    EXPECT_TRUE(IOIteratorIsValid(fIterator));
    // The signal comes from the test parameter: SIGINT can be handled by the process that gets it,
    // while SIGKILL ends it with no chance to clean up.
    emulator.Stop(GetParam());
    ASSERT_TRUE(RunUntil([&] { return fSeen.calls == 1; })) << "the hang-up went unnoticed";
    EXPECT_FALSE(IOIteratorIsValid(fIterator));
    EXPECT_EQ(IOIteratorNext(fIterator), 0u);
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, false);
    EXPECT_EQ(fSeen.calls, 1);
}

// The generator gives the two runs readable names in place of signal numbers. Test names may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(IOKit, IOKitNotificationsMachineGone, ::testing::Values(SIGINT, SIGKILL),
                         [](const auto &info) { return std::string(info.param == SIGINT ? "Interrupted" : "Killed"); });

}  // namespace
