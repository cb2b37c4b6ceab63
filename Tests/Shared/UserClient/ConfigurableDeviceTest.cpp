// The configurable device: firmware version from the USB device, the
// configuration service below it, and messages sent as property sets.
#include "DriverLinkTestSupport.h"
#include "VeltoUsbCantorConfigurableDevice.h"

using namespace DriverLinkTest;
using namespace IOKitTest;

namespace {

// Checks the route from a USB registry entry to the driver's configuration service: version read,
// message built, service found, message sent. The tests plug an emulated device first and then
// call MakeDevice, which wraps the first matching registry entry in a device entry and hands that
// to the device object. Without a plugged device the match list is empty and at(0) throws, so the
// order matters. What reaches the driver is read back from the emulator's call log.
NSRef<VeltoUsbCantorConfigurableDevice> MakeDevice() {
    auto devices = Matching(kProviderClass);
    EXPECT_EQ(devices.size(), 1u);
    NSRef<VeltoShDrCantorUsbDeviceEntry> entry(NSAlloc<VeltoShDrCantorUsbDeviceEntry>()->initWithRegistryObject(devices.at(0)));
    // The local entry gives up its reference on return, so the device has to hold one of its own.
    return NSRef<VeltoUsbCantorConfigurableDevice>(NSAlloc<VeltoUsbCantorConfigurableDevice>()->initWithDeviceEntry(entry.get()));
}

class BUILD_SUITE(ConfigurableDevice) : public DriverLink {};

TEST_F(BUILD_SUITE(ConfigurableDevice), FirmwareVersionComesFromTheUsbDevice) {
    // The two numbers differ so that the result shows which one was read: 0x0110 is 272, while
    // 0x0999 would be 2457.
    emulator.Plug({.bcd = 0x0110, .firmware = 0x0999});
    auto device = MakeDevice();
    UInt32 version = 0;
    EXPECT_TRUE(device->GetFirmwareVersion(&version));
    EXPECT_EQ(version, 272u);
}

TEST_F(BUILD_SUITE(ConfigurableDevice), BaseMessageHoldsExactlyTheMessageId) {
    emulator.Plug();
    auto device = MakeDevice();
    CFMutableDictionaryRef message = device->CreateBaseMessage(7);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(message), 1);
    auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(message, CFSTR("MessageId")));
    ASSERT_NE(number, nullptr);
    SInt32 id = 0;
    EXPECT_TRUE(CFNumberGetValue(number, kCFNumberSInt32Type, &id));
    EXPECT_EQ(id, 7);
    CFRelease(message);
}

TEST_F(BUILD_SUITE(ConfigurableDevice), FindsTheConfigurationServiceBelowTheDevice) {
    emulator.Plug();
    auto device = MakeDevice();
    io_registry_entry_t service = device->FindConfigurationDriver();
    ASSERT_NE(service, 0u);
    EXPECT_EQ(ClassOf(service), "VeltoUsbCantorUserClientDevice");
    EXPECT_EQ(SendRefs(service), 1u) << "every other entry of the walk was released";
    IOObjectRelease(service);
}

TEST_F(BUILD_SUITE(ConfigurableDevice), MessageFailsWithoutTheDriver) {
    emulator.Plug({.driver = "none"});
    auto device = MakeDevice();
    CFMutableDictionaryRef message = device->CreateBaseMessage(3);
    EXPECT_FALSE(device->SendMessage(message));
    EXPECT_FALSE(device->SendMessage(message)) << "nothing was recorded; it searches again and fails again";
    EXPECT_TRUE(emulator.Calls(0, "set-properties").empty());
    CFRelease(message);
}

TEST_F(BUILD_SUITE(ConfigurableDevice), MessagesGoToTheFoundServiceAsPropertySets) {
    auto id = emulator.Plug();
    auto device = MakeDevice();
    CFMutableDictionaryRef message = device->CreateBaseMessage(3);
    CFDictionarySetValue(message, CFSTR("Extra"), CFSTR("yes"));
    EXPECT_TRUE(device->SendMessage(message));
    EXPECT_TRUE(device->SendMessage(message));
    auto lines = emulator.Calls(id, "set-properties");
    // Two sends of the same dictionary give two driver calls; nothing is merged or held back.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Contains(lines[0], "MessageId")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "Extra")) << lines[0];
    // The service stays the one found, also once it is gone.
    emulator.Unplug(id);
    EXPECT_FALSE(device->SendMessage(message));
    // One release after three sends: SendMessage leaves the caller's reference alone.
    CFRelease(message);
}

}  // namespace
