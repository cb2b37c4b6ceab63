// Re-enumeration of a USB device through the scoped IOKit owners, against a
// private emulator. Pauses go through a replaced clock and are counted.
#include "VTUSBReEnumerate.h"

#include <Carbon/MacMemory.h>
#include <Clock/PlatformClock.h>
#include <IOKit/IOKitLib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "EmulatorFixture.h"
#include "MemoryFaults.h"

namespace {

using namespace std::chrono_literals;

// A manual clock that can act at a given pause (a device becoming free).
class ActingClock : public Platform::ManualClock {
public:
    std::function<void(std::size_t)> onPause;
    void SleepFor(std::chrono::nanoseconds duration) override {
        ManualClock::SleepFor(duration);
        if (onPause) onPause(Pauses().size());
    }
};

class ReEnumerate : public ::testing::Test {
protected:
    CantorTest::EmulatorFixture emulator;
    ActingClock clock;
    Platform::ScopedClock scopedClock{clock};

    void TearDown() override { Platform::MemoryClearFailures(); }

    // The registry object of the only USB device, with one reference.
    io_service_t FirstUsbDevice() {
        io_iterator_t iterator = 0;
        EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOUSBDevice"), &iterator), KERN_SUCCESS);
        io_service_t device = IOIteratorNext(iterator);
        IOObjectRelease(iterator);
        EXPECT_NE(device, 0u);
        return device;
    }

    static mach_port_urefs_t References(io_object_t object) {
        mach_port_urefs_t refs = 0;
        if (mach_port_get_refs(mach_task_self(), object, MACH_PORT_RIGHT_SEND, &refs) != KERN_SUCCESS) return 0;
        return refs;
    }

    // Re-enumerates with a second reference kept, so that the test can see
    // that exactly the one given away was released.
    bool Run(io_service_t device) {
        IOObjectRetain(device);
        const mach_port_urefs_t before = References(device);
        const long blocks = Platform::MemoryLiveHandleCount();
        bool result = VT_USB_ReEnumerateDevice(device);
        EXPECT_EQ(References(device), before - 1) << "the caller's reference must be released exactly once";
        EXPECT_EQ(Platform::MemoryLiveHandleCount(), blocks) << "memory blocks left behind";
        IOObjectRelease(device);
        return result;
    }

    std::size_t Count(std::uint64_t id, const std::string &kind) { return emulator.Calls(id, kind).size(); }
};

TEST_F(ReEnumerate, NullHandleIsRefusedWithoutAnyIOKitCall) {
    auto id = emulator.Plug();
    EXPECT_FALSE(VT_USB_ReEnumerateDevice(0));
    EXPECT_EQ(Count(id, "plugin-create"), 0u);
    EXPECT_EQ(Count(id, "device-open"), 0u);
}

TEST_F(ReEnumerate, FreeDeviceIsOpenedReEnumeratedAndEverythingGivenBack) {
    auto id = emulator.Plug({.driver = "other"});
    EXPECT_TRUE(Run(FirstUsbDevice()));
    EXPECT_EQ(Count(id, "device-open"), 1u);
    EXPECT_EQ(Count(id, "reenumerate"), 1u);
    EXPECT_EQ(Count(id, "plugin-destroy"), 1u);
    EXPECT_TRUE(clock.Pauses().empty());
}

TEST_F(ReEnumerate, DeviceHeldByAnotherClientCostsElevenAttemptsOneSecondApart) {
    auto id = emulator.Plug();
    emulator.Fault(id, "hold-open=3600");
    EXPECT_FALSE(Run(FirstUsbDevice()));
    EXPECT_EQ(Count(id, "device-open"), 11u);
    EXPECT_EQ(clock.Pauses(), std::vector<std::chrono::nanoseconds>(10, 1s));
    EXPECT_EQ(Count(id, "reenumerate"), 0u);
    EXPECT_EQ(Count(id, "device-close"), 0u) << "a device never opened is not closed";
    EXPECT_EQ(Count(id, "plugin-destroy"), 1u);
}

TEST_F(ReEnumerate, DeviceFreedAfterTheThirdAttemptIsOpenedOnTheFourth) {
    auto id = emulator.Plug();
    emulator.Fault(id, "hold-open=3600");
    clock.onPause = [&](std::size_t pauses) {
        if (pauses == 3) emulator.Fault(id, "hold-open=off");
    };
    EXPECT_TRUE(Run(FirstUsbDevice()));
    EXPECT_EQ(Count(id, "device-open"), 4u);
    EXPECT_EQ(clock.Pauses().size(), 3u);
    EXPECT_EQ(Count(id, "reenumerate"), 1u);
}

// Every failure comes back as false with the device closed when it was
// opened, the plug-in destroyed and the handle released once.
struct FailureCase {
    // The close after a successful re-enumeration finds no device; its
    // result is not looked at.
    const char *name;
    const char *fault;
    bool expected;
    std::size_t closes;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class ReEnumerateFaults : public ReEnumerate, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReEnumerateFaults, TeardownStillRuns) {
    const FailureCase &c = GetParam();
    auto id = emulator.Plug();
    emulator.Fault(id, c.fault);
    EXPECT_EQ(Run(FirstUsbDevice()), c.expected);
    EXPECT_EQ(Count(id, "device-close"), c.closes);
    EXPECT_EQ(Count(id, "plugin-destroy"), 1u);
}

INSTANTIATE_TEST_SUITE_P(VT, ReEnumerateFaults,
                         ::testing::Values(FailureCase{"ReEnumerationFails", "reenumerate-fails", false, 1},
                                           FailureCase{"TeardownFindsNoDevice", "destroy-plugin=no-device", true, 1},
                                           FailureCase{"TeardownFindsItNotOpen", "destroy-plugin=not-open", true, 1},
                                           FailureCase{"TeardownFails", "destroy-plugin=error", false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Memory failures anywhere in the centre's and recipients' lists.
TEST_F(ReEnumerate, EveryMemoryFailureBecomesFalseWithNothingLeftBehind) {
    int failures = 0;
    for (unsigned long skip = 0; skip < 64; ++skip) {
        auto id = emulator.Plug();
        io_service_t device = FirstUsbDevice();
        Platform::MemoryFailAllocations(skip, 1, memFullErr);
        bool result = Run(device);
        Platform::MemoryClearFailures();
        IOObjectRelease(device);
        if (result) break;  // no allocation left to fail
        ++failures;
        EXPECT_EQ(Count(id, "reenumerate"), 0u) << "skip " << skip;
        emulator.Unplug(id);
    }
    EXPECT_GT(failures, 2);
    EXPECT_LT(failures, 64);
}

}  // namespace
