// The USB device plug-in side: exclusive opens, hold-open, re-enumeration
// with its driver outcome, plug-in teardown results.
#include <gtest/gtest.h>

#include "EmulatorFixture.h"
#include "EmulatorTestClient.h"

using namespace CantorTest;
namespace R = CantorEmulator::IOReturnCodes;

namespace {

// Runs an emulator and one client in the test process; gtest builds a fresh pair for each test.
// The emulator member has to come first, since the client connects to its socket path while being
// constructed. The helpers return the raw result code, so a test can compare refusals as well as
// successes.
class UsbDeviceTest : public ::testing::Test {
protected:
    EmulatorFixture emulator;
    TestClient client{emulator.SocketPath()};

    // The client is a parameter because an open belongs to the client that made it; ReEnumerate
    // goes through the fixture's own client.
    std::int32_t Open(TestClient &c, std::uint64_t entry) { return c.Call(CE::DeviceOpenRequest{entry}).result; }
    std::int32_t Close(TestClient &c, std::uint64_t entry) { return c.Call(CE::DeviceCloseRequest{entry}).result; }
    std::int32_t ReEnumerate(std::uint64_t entry) { return client.Call(CE::DeviceReEnumerateRequest{entry, 0}).result; }
    // Searches the entries below the USB entry for the driver property and answers the first one
    // found, or "none" when no descendant carries it.
    std::string DriverType(std::uint64_t usb) {
        for (auto e : client.Call(CE::GetDescendantsRequest{usb}).entries) {
            auto p = client.Call(CE::GetPropertyRequest{e, "VeltoDriverType"});
            if (p.found) return p.value.text;
        }
        return "none";
    }
};

}  // namespace

TEST_F(UsbDeviceTest, OpenIsExclusive) {
    auto id = emulator.Plug();
    auto usb = client.Match("IOUSBDevice").at(0);
    TestClient other(emulator.SocketPath());
    EXPECT_EQ(client.Call(CE::PlugInCreateRequest{usb}).result, 0);
    // Creating the plug-in does not open the device, so there is nothing to close yet.
    EXPECT_EQ(Close(client, usb), R::kNotOpen);
    EXPECT_EQ(Open(client, usb), 0);
    // Opens are not counted: a second open by the holder itself is refused just like one from
    // another client.
    EXPECT_EQ(Open(client, usb), R::kExclusiveAccess);
    EXPECT_EQ(Open(other, usb), R::kExclusiveAccess);
    EXPECT_EQ(Close(other, usb), R::kNotOpen);
    EXPECT_EQ(emulator.Check({"state", std::to_string(id)}).find("open=yes") != std::string::npos, true);
    EXPECT_EQ(Close(client, usb), 0);
    EXPECT_EQ(Open(other, usb), 0);
    // Re-enumeration needs the caller's own open; that another client has the device open does not
    // help.
    EXPECT_EQ(client.Call(CE::DeviceReEnumerateRequest{usb, 0}).result, R::kNotOpen);  // other holds it
    auto opens = emulator.Calls(id, "device-open");
    // Two successful and two refused opens so far: refusals are logged too.
    ASSERT_EQ(opens.size(), 4u);
    EXPECT_EQ(opens[0], "1 device-open entry=" + std::to_string(usb) + " result=0x00000000 pid=" + std::to_string(getpid()));
    EXPECT_NE(opens[1].find("result=0xe00002c5"), std::string::npos);
    // A vanished opener gives the device back.
    TestClient *gone = new TestClient(emulator.SocketPath());
    // The device must be free first, or the open through the vanishing client would be refused.
    EXPECT_EQ(Close(other, usb), 0);
    EXPECT_EQ(Open(*gone, usb), 0);
    delete gone;
    // The emulator may notice the lost connection a moment later, so the open is retried. The
    // attempt that succeeds leaves the device open for this client.
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return Open(client, usb) == 0; }));
    // Not an IOUSBDevice.
    auto audio = client.Match("IOAudioDevice").at(0);
    EXPECT_EQ(Open(client, audio), R::kBadArgument);
    EXPECT_EQ(client.Call(CE::PlugInCreateRequest{audio}).result, R::kUnsupported);
}

TEST_F(UsbDeviceTest, HoldOpenAnswersExclusiveAccessUntilItEnds) {
    auto id = emulator.Plug();
    auto usb = client.Match("IOUSBDevice").at(0);
    // Long enough to outlast both opens below, so neither can succeed by the hold running out.
    emulator.Fault(id, "hold-open=60");
    EXPECT_EQ(Open(client, usb), R::kExclusiveAccess);
    EXPECT_EQ(Open(client, usb), R::kExclusiveAccess);
    // A new value replaces the running hold, so the wait is for the short time and not for the
    // rest of the long one.
    emulator.Fault(id, "hold-open=0.05");
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return Open(client, usb) == 0; }));
    // Set and lifted while the client has the device open: its own open survives, as the
    // successful close shows.
    emulator.Fault(id, "hold-open=60");
    emulator.Fault(id, "hold-open=off");
    EXPECT_EQ(Close(client, usb), 0);
    EXPECT_EQ(Open(client, usb), 0);
}

TEST_F(UsbDeviceTest, ReEnumerationReplacesTheEntries) {
    // Starting without a driver makes sure that "Primary" further down comes from the fault and
    // not from the first plug.
    auto id = emulator.Plug({.driver = "none"});
    auto usb = client.Match("IOUSBDevice").at(0);
    auto port = client.MakePort();
    // The cookies tell the events apart: 1 for an arrival, 2 for a departure. The device already
    // present produces no event, which is why exactly two are expected later.
    client.Call(CE::AddNotificationRequest{port.id, CE::AddNotificationRequest::kFirstMatch, "IOUSBDevice", 1});
    client.Call(CE::AddNotificationRequest{port.id, CE::AddNotificationRequest::kTerminated, "IOUSBDevice", 2});
    emulator.Fault(id, "after-reenumerate=primary");
    ASSERT_EQ(Open(client, usb), 0);
    EXPECT_EQ(ReEnumerate(usb), 0);
    // Taken without waiting: both events are queued by the time the re-enumerate call has
    // returned.
    auto events = client.Call(CE::TakeEventsRequest{port.id}).events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].cookie, 2u);  // the old entry went away first
    EXPECT_EQ(events[0].entry, usb);
    EXPECT_EQ(events[1].cookie, 1u);
    auto fresh = events[1].entry;
    EXPECT_NE(fresh, usb);
    // The entry is new but the device behind it keeps its emulator id, so faults and logs still
    // address it by the same id.
    EXPECT_EQ(client.Call(CE::GetEntryInfoRequest{fresh}).device, id);
    EXPECT_EQ(DriverType(fresh), "Primary");
    // The open went with the old entry.
    EXPECT_EQ(Close(client, usb), R::kNoDevice);
    // Teardown still answers 0 for an entry that is gone, unlike the close above.
    EXPECT_EQ(client.Call(CE::PlugInDestroyRequest{usb}).result, 0);
    EXPECT_EQ(Open(client, fresh), 0);

    // Default outcome: the same driver as before.
    emulator.Fault(id, "clear");
    // Works because the line before the clear opened the new entry; the open on the old one would
    // not count.
    EXPECT_EQ(ReEnumerate(fresh), 0);
    auto again = client.Match("IOUSBDevice").at(0);
    EXPECT_EQ(DriverType(again), "Primary");
    auto lines = emulator.Calls(id, "reenumerate");
    ASSERT_EQ(lines.size(), 2u);
    // The log names the entry the call was made on, not the one that replaced it.
    EXPECT_EQ(lines[0], "1 reenumerate entry=" + std::to_string(usb) +
                            " options=0x00000000 result=0x00000000 pid=" + std::to_string(getpid()));
}

TEST_F(UsbDeviceTest, ReEnumerationEndsTheDriversConnections) {
    auto id = emulator.Plug();
    auto c = client.Connect(client.UserClientOf());
    auto port = client.MakePort();
    TestMapping queue;
    // Mapping with the port is what lets the ending message announce itself with a signal.
    client.Map(c, &port, queue);
    emulator.Fault(id, "after-reenumerate=other");
    auto usb = client.Match("IOUSBDevice").at(0);
    ASSERT_EQ(Open(client, usb), 0);
    ASSERT_EQ(ReEnumerate(usb), 0);
    CE::PortSignal signal;
    ASSERT_TRUE(TestClient::WaitSignal(port, signal));
    std::vector<std::uint8_t> entry;
    ASSERT_EQ(queue.Take(entry), CE::DataQueue::Status::kOk);
    // The same four-byte ending message that a closed connection gets.
    EXPECT_EQ(entry, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    // The connection does not move over to the new driver instance; calls on it find no device.
    EXPECT_EQ(client.Method(c, 2, {1005}, 64, {}, 1).result, R::kNoDevice);
    EXPECT_EQ(DriverType(client.Match("IOUSBDevice").at(0)), "Secondary");
    EXPECT_NE(emulator.Check({"state", std::to_string(id)}).find("connections=0"), std::string::npos);
}

TEST_F(UsbDeviceTest, InjectedFailures) {
    auto id = emulator.Plug();
    auto usb = client.Match("IOUSBDevice").at(0);
    ASSERT_EQ(Open(client, usb), 0);
    // Without a value the fault answers not-responding; a named value picks another code.
    emulator.Fault(id, "reenumerate-fails");
    EXPECT_EQ(ReEnumerate(usb), R::kNotResponding);
    emulator.Fault(id, "reenumerate-fails=aborted");
    EXPECT_EQ(ReEnumerate(usb), R::kAborted);
    // A failed re-enumeration leaves the entry in place with its old id.
    EXPECT_EQ(client.Match("IOUSBDevice").at(0), usb);  // still there
    // The rows run in order on one device, each replacing the fault before it. A raw code such as
    // 0xe00002bd is accepted beside the names, and "off" brings back success.
    struct Case {
        const char *fault;
        std::int32_t result;
    } cases[] = {{"destroy-plugin=no-device", R::kNoDevice},
                 {"destroy-plugin=not-open", R::kNotOpen},
                 {"destroy-plugin=error", R::kError},
                 {"destroy-plugin=0xe00002bd", R::kNoMemory},
                 {"destroy-plugin=off", 0}};
    for (const auto &c : cases) {
        emulator.Fault(id, c.fault);
        EXPECT_EQ(client.Call(CE::PlugInDestroyRequest{usb}).result, c.result) << c.fault;
    }
    emulator.Unplug(id);
    // The client still had the device open when it was unplugged, yet the answer is no-device and
    // not exclusive access: the missing device is reported first.
    EXPECT_EQ(Open(client, usb), R::kNoDevice);
    EXPECT_EQ(ReEnumerate(usb), R::kNoDevice);
    EXPECT_EQ(client.Call(CE::PlugInCreateRequest{usb}).result, R::kNoDevice);
}
