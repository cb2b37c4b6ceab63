// The registry as a client sees it: matching with conformance, children,
// descendants, properties, configuration messages, matching notifications.
#include <gtest/gtest.h>

#include "EmulatorFixture.h"
#include "EmulatorTestClient.h"

using namespace CantorTest;
namespace R = CantorEmulator::IOReturnCodes;

namespace {

// Gives each test its own emulator with one client already on its socket. The order of the members
// matters: client is built from emulator.SocketPath(), so emulator has to be declared first, and
// it is destroyed last.
class RegistryTest : public ::testing::Test {
protected:
    EmulatorFixture emulator;
    TestClient client{emulator.SocketPath()};

    // Looks only at className and not at alive, so an entry that was just unplugged can still give
    // its class here.
    std::string ClassOf(std::uint64_t entry) { return client.Call(CE::GetEntryInfoRequest{entry}).className; }
};

}  // namespace

TEST_F(RegistryTest, CantorWithDriverHasTheDriversEntriesBelowIt) {
    auto id = emulator.Plug();
    auto devices = client.Match("IOUSBDevice");
    ASSERT_EQ(devices.size(), 1u);
    auto usb = devices[0];
    auto info = client.Call(CE::GetEntryInfoRequest{usb});
    EXPECT_TRUE(info.alive);
    EXPECT_EQ(info.classChain, (std::vector<std::string>{"IOUSBDevice", "IOService", "IORegistryEntry"}));
    EXPECT_EQ(info.parent, CE::kRootEntry);
    EXPECT_EQ(info.device, id);

    auto children = client.Call(CE::GetChildrenRequest{usb}).entries;
    // Only direct children count: the user client hangs below the driver, so it is missing here
    // and appears only among the three descendants.
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(ClassOf(children[0]), "VeltoUsbCantorDriver");
    EXPECT_EQ(ClassOf(children[1]), "VeltoUsbCantorAudioDevice");
    auto descendants = client.Call(CE::GetDescendantsRequest{usb}).entries;
    ASSERT_EQ(descendants.size(), 3u);  // depth first: driver, its user client, audio device
    EXPECT_EQ(descendants[0], children[0]);
    EXPECT_EQ(ClassOf(descendants[1]), "VeltoUsbCantorUserClientDevice");
    // Tells depth first from breadth first: the audio device, second child of the USB device,
    // comes after the driver's whole subtree, at index 2 rather than 1.
    EXPECT_EQ(descendants[2], children[1]);
    EXPECT_EQ(client.Call(CE::GetEntryInfoRequest{descendants[1]}).parent, children[0]);

    // Conformance through the class chain.
    EXPECT_EQ(client.Match("IOAudioDevice"), (std::vector<std::uint64_t>{children[1]}));
    // The USB device and its three descendants, each reached through its base classes; the root
    // entry is not counted.
    EXPECT_EQ(client.Match("IOService").size(), 4u);
    // Class names are compared whole: a mere prefix of IOAudioDevice matches nothing, and an empty
    // name does not stand for every class.
    EXPECT_TRUE(client.Match("IOAudio").empty());
    EXPECT_TRUE(client.Match("").empty());

    // Hands back the whole reply, so a check can tell a key that is absent (found is false) from
    // one with a value.
    auto property = [&](std::uint64_t entry, const std::string &key) {
        return client.Call(CE::GetPropertyRequest{entry, key});
    };
    EXPECT_EQ(property(children[0], "VeltoDriverType").value.text, "Primary");
    EXPECT_EQ(property(descendants[1], "IOClass").value.text, "VeltoUsbCantorUserClientDevice");
    // A lookup stays on the entry asked: the driver just below has this key, yet the USB device
    // does not answer with it.
    EXPECT_FALSE(property(usb, "VeltoDriverType").found);
}

TEST_F(RegistryTest, UsbPropertiesCarryTheirTypes) {
    emulator.Plug({.vendor = 0xE4A2, .product = 0x3C17, .location = 0xFA130000u, .bcd = 0x0110});
    auto usb = client.Match("IOUSBDevice").at(0);
    auto all = client.Call(CE::GetPropertiesRequest{usb});
    ASSERT_TRUE(all.found);
    // Widths are in bits. 0xE4A2 and 0xFA130000 have the top bit of their width set, so a value
    // wrongly sign-extended on the way would show: 0xFA130000 would come back as
    // 0xFFFFFFFFFA130000.
    struct Case {
        const char *key;
        std::uint64_t value;
        std::uint8_t width;
    } cases[] = {{"idVendor", 0xE4A2, 16}, {"idProduct", 0x3C17, 16}, {"bcdDevice", 0x0110, 16},
                 {"locationID", 0xFA130000u, 32}};
    for (const auto &c : cases) {
        const auto *v = all.value.Find(c.key);
        ASSERT_NE(v, nullptr) << c.key;
        EXPECT_EQ(v->kind, CE::PropertyValue::Kind::Integer);
        EXPECT_EQ(v->AsUnsigned(), c.value) << c.key;
        EXPECT_EQ(v->width, c.width) << c.key;
        EXPECT_FALSE(v->isSigned);
    }
    EXPECT_EQ(all.value.Find("IOClass")->text, "IOUSBDevice");
}

TEST_F(RegistryTest, DriverOutcomesOfPlug) {
    // An empty type means that no driver is bound, so nothing is expected below the USB device. A
    // driverType given outright is kept letter for letter, hence the lower-case "primary".
    struct Case {
        PlugOptions options;
        std::optional<std::string> type;
    } cases[] = {
        {{}, "Primary"},
        {{.driver = "other"}, "Secondary"},
        {{.driverType = std::string("primary")}, "primary"},
        {{.driver = "none"}, std::nullopt},
    };
    for (const auto &c : cases) {
        auto id = emulator.Plug(c.options);
        auto usb = client.Match("IOUSBDevice").back();
        auto descendants = client.Call(CE::GetDescendantsRequest{usb}).entries;
        if (!c.type) {
            EXPECT_TRUE(descendants.empty());
        } else {
            ASSERT_EQ(descendants.size(), 3u);
            EXPECT_EQ(client.Call(CE::GetPropertyRequest{descendants[0], "VeltoDriverType"}).value.text, *c.type);
        }
        // Each round removes its device, so the next one starts with none attached and the final
        // match finds nothing.
        emulator.Unplug(id);
    }
    EXPECT_TRUE(client.Match("IOUSBDevice").empty());
}

TEST_F(RegistryTest, UnpluggedEntriesAreGoneButKnown) {
    auto id = emulator.Plug();
    auto usb = client.Match("IOUSBDevice").at(0);
    auto userClient = client.UserClientOf();
    emulator.Unplug(id);
    // Of a gone entry the class name is still told, while its properties and children, asked for
    // below, are not.
    auto info = client.Call(CE::GetEntryInfoRequest{userClient});
    EXPECT_FALSE(info.alive);
    EXPECT_EQ(info.className, "VeltoUsbCantorUserClientDevice");
    EXPECT_FALSE(client.Call(CE::GetPropertyRequest{usb, "idVendor"}).found);
    EXPECT_FALSE(client.Call(CE::GetPropertiesRequest{usb}).found);
    EXPECT_TRUE(client.Call(CE::GetChildrenRequest{usb}).entries.empty());
    EXPECT_TRUE(client.Call(CE::GetChildrenRequest{CE::kRootEntry}).entries.empty());
    // An id that never existed also reads as not alive, so alive by itself does not tell gone from
    // unknown.
    EXPECT_FALSE(client.Call(CE::GetEntryInfoRequest{999999}).alive);
    // A new plug never reuses ids.
    emulator.Plug();
    EXPECT_GT(client.Match("IOUSBDevice").at(0), usb);
}

TEST_F(RegistryTest, ConfigurationMessagesGoToTheUserClientOnly) {
    auto id = emulator.Plug();
    auto userClient = client.UserClientOf();
    auto usb = client.Match("IOUSBDevice").at(0);
    auto message = CE::PropertyValue::Dict({{"MessageId", CE::PropertyValue::Signed(7)}});
    EXPECT_EQ(client.Call(CE::SetPropertiesRequest{userClient, message}).result, 0);
    EXPECT_EQ(client.Call(CE::SetPropertiesRequest{usb, message}).result, R::kUnsupported);
    // The target is right this time, but the message is a bare number instead of a dictionary.
    EXPECT_EQ(client.Call(CE::SetPropertiesRequest{userClient, CE::PropertyValue::Signed(7)}).result,
              R::kBadArgument);
    auto lines = emulator.Calls(id, "set-properties");
    // Refused messages are logged too, even the one sent to the USB device: three calls, three
    // lines, the accepted one first.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(R"(properties={"MessageId" = 7; } result=0x00000000)"), std::string::npos) << lines[0];
    emulator.Unplug(id);
    // The same entry and message succeeded above, so only the unplugging accounts for this result.
    EXPECT_EQ(client.Call(CE::SetPropertiesRequest{userClient, message}).result, R::kNoDevice);
}

TEST_F(RegistryTest, FirstMatchAndTerminateNotifications) {
    auto early = emulator.Plug();
    auto port = client.MakePort();
    auto added = client.Call(CE::AddNotificationRequest{port.id, CE::AddNotificationRequest::kFirstMatch, "IOUSBDevice", 77});
    ASSERT_EQ(added.result, 0);
    EXPECT_EQ(added.existing.size(), 1u);  // the device already attached
    // Unlike first match, a terminate notification lists nothing as existing, although four
    // attached entries conform to IOService.
    auto gone = client.Call(CE::AddNotificationRequest{port.id, CE::AddNotificationRequest::kTerminated, "IOService", 88});
    ASSERT_EQ(gone.result, 0);
    EXPECT_TRUE(gone.existing.empty());
    EXPECT_FALSE(TestClient::HasSignal(port));

    // Without a driver the plug publishes a single entry, so exactly one event is due.
    emulator.Plug({.driver = "none"});
    CE::PortSignal signal;
    ASSERT_TRUE(TestClient::WaitSignal(port, signal));
    EXPECT_EQ(signal.kind, CE::PortSignal::kEvents);
    // The signal only says that events wait; what happened is fetched with this call, which also
    // empties the port's queue.
    auto events = client.Call(CE::TakeEventsRequest{port.id}).events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].notification, added.notification);
    EXPECT_EQ(events[0].cookie, 77u);
    EXPECT_EQ(events[0].kind, CE::AddNotificationRequest::kFirstMatch);
    EXPECT_EQ(events[0].entry, client.Match("IOUSBDevice").back());

    emulator.Unplug(early);  // four entries go: each conforms to IOService
    events = client.Call(CE::TakeEventsRequest{port.id}).events;
    ASSERT_EQ(events.size(), 4u);
    for (const auto &e : events) {
        EXPECT_EQ(e.kind, CE::AddNotificationRequest::kTerminated);
        EXPECT_EQ(e.cookie, 88u);
    }
    // The USB device's own entry is reported first, ahead of those below it.
    EXPECT_EQ(events[0].entry, added.existing[0]);
    EXPECT_TRUE(client.Call(CE::TakeEventsRequest{port.id}).events.empty());

    // Removed notifications report nothing more.
    EXPECT_EQ(client.Call(CE::RemoveNotificationRequest{added.notification}).result, 0);
    EXPECT_EQ(client.Call(CE::RemoveNotificationRequest{added.notification}).result, R::kBadArgument);
    // The terminate notification is still registered, but a plug ends no entry, so silence here
    // shows that the first-match one is really gone.
    emulator.Plug();
    events = client.Call(CE::TakeEventsRequest{port.id}).events;
    EXPECT_TRUE(events.empty());
}

TEST_F(RegistryTest, EventsSurviveAFullPort) {
    // More signals than a socket buffer holds: some signals are dropped, but
    // the events wait in the emulator until taken.
    auto port = client.MakePort();
    client.Call(CE::AddNotificationRequest{port.id, CE::AddNotificationRequest::kFirstMatch, "IOUSBDevice", 0});
    // One event per plug, and nobody reads the port meanwhile. 300 stays under the 1024 events a
    // port keeps, so each one must still be there.
    for (int i = 0; i < 300; ++i) emulator.Plug({.driver = "none"});
    EXPECT_EQ(client.Call(CE::TakeEventsRequest{port.id}).events.size(), 300u);
}

TEST_F(RegistryTest, PortsAndNotificationsBelongToTheirSocket) {
    auto port = client.MakePort();
    TestClient other(emulator.SocketPath());
    // The port id is valid, but only on the socket that registered it; from another it is refused
    // as a bad argument.
    EXPECT_EQ(other.Call(CE::AddNotificationRequest{port.id, CE::AddNotificationRequest::kFirstMatch, "IOUSBDevice", 0})
                  .result,
              R::kBadArgument);
    EXPECT_EQ(other.Call(CE::UnregisterPortRequest{port.id}).result, R::kBadArgument);
    // Here the owner asks on its own port, so what is refused is the kind, 9.
    EXPECT_EQ(client.Call(CE::AddNotificationRequest{port.id, 9, "IOUSBDevice", 0}).result, R::kBadArgument);
    EXPECT_EQ(client.Call(CE::RegisterPortRequest{}).result, R::kBadArgument);  // no descriptor
    // Succeeds only because the other client's attempt left the port registered.
    EXPECT_EQ(client.Call(CE::UnregisterPortRequest{port.id}).result, 0);
    // The emulator closed its end: our end sees the peer gone.
    char byte;
    // MSG_NOSIGNAL turns the closed peer into a return of -1 where a SIGPIPE could end the test
    // process; MSG_DONTWAIT keeps the call from blocking.
    EXPECT_EQ(send(port.fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL), -1);
}
