// The USB device entry: property reads, the audio-device child, and the one
// reference it owns.
#include "DriverLinkTestSupport.h"
#include "VeltoShDrCantorUsbDeviceEntry.h"

using namespace DriverLinkTest;
using namespace IOKitTest;

namespace {

// Checks what a device entry reads from the registry and how it handles the reference it is given.
// The fixture's Wrap looks up the objects of a class and passes the first one's reference to a new
// entry, so the tests read through the entry without releasing the object themselves. Plug has to
// come before Wrap, which can only find what is already in the registry.
class BUILD_SUITE(DeviceEntry) : public DriverLink {
protected:
    // An entry over the first object of the class (the entry takes the reference).
    NSRef<VeltoShDrCantorUsbDeviceEntry> Wrap(const char *className) {
        auto objects = Matching(className);
        EXPECT_FALSE(objects.empty()) << className;
        if (objects.empty()) return NSRef<VeltoShDrCantorUsbDeviceEntry>();
        // The loop starts at 1 because the reference to object 0 passes to the entry; the others
        // would leak if not released here.
        for (std::size_t i = 1; i < objects.size(); ++i) IOObjectRelease(objects[i]);
        return NSRef<VeltoShDrCantorUsbDeviceEntry>(NSAlloc<VeltoShDrCantorUsbDeviceEntry>()->initWithRegistryObject(objects[0]));
    }
};

TEST_F(BUILD_SUITE(DeviceEntry), ReadsTheUsbPropertiesOfTheDevice) {
    emulator.Plug({.location = 0x14200000, .bcd = 0x0100});
    auto entry = Wrap(kProviderClass);
    UInt32 product = 0, location = 0, firmware = 0;
    EXPECT_TRUE(entry->GetProductId(&product));
    EXPECT_EQ(product, 0x3C17u);
    EXPECT_TRUE(entry->GetLocationId(&location));
    EXPECT_EQ(location, 0x14200000u);
    EXPECT_TRUE(entry->GetFirmwareVersion(&firmware));
    EXPECT_EQ(firmware, 256u);
}

TEST_F(BUILD_SUITE(DeviceEntry), MissingPropertiesLeaveTheOutputAlone) {
    emulator.Plug();
    auto entry = Wrap("VeltoUsbCantorUserClientDevice");  // an entry without USB properties
    // One marked value serves the three reads, so a single check at the end catches a failed read
    // that stored 0 or anything else.
    UInt32 value = 0xA5A5A5A5;
    EXPECT_FALSE(entry->GetLocationId(&value));
    EXPECT_FALSE(entry->GetProductId(&value));
    EXPECT_FALSE(entry->GetFirmwareVersion(&value));
    EXPECT_EQ(value, 0xA5A5A5A5u);
}

TEST_F(BUILD_SUITE(DeviceEntry), FindsTheAudioDeviceAmongDirectChildrenOnly) {
    emulator.Plug();
    auto device = Wrap(kProviderClass);
    io_service_t audio = device->getUserClientService();
    ASSERT_NE(audio, 0u);
    EXPECT_TRUE(IOObjectConformsTo(audio, "IOAudioDevice"));
    EXPECT_EQ(SendRefs(audio), 1u) << "the caller owns the one reference";
    IOObjectRelease(audio);
    // From the root the audio device is a grandchild: not found.
    io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
    ASSERT_NE(root, 0u);
    // The root's reference passes to the entry as well, hence no IOObjectRelease for it here.
    auto rootEntry = NSRef<VeltoShDrCantorUsbDeviceEntry>(NSAlloc<VeltoShDrCantorUsbDeviceEntry>()->initWithRegistryObject(root));
    EXPECT_EQ(rootEntry->getUserClientService(), 0u);
}

TEST_F(BUILD_SUITE(DeviceEntry), DestroyingTheEntryReleasesTheObjectExactlyOnce) {
    emulator.Plug();
    auto objects = Matching(kProviderClass);
    ASSERT_EQ(objects.size(), 1u);
    io_object_t device = objects[0];
    IOObjectRetain(device);  // a reference of the test's own
    auto *entry = NSAlloc<VeltoShDrCantorUsbDeviceEntry>()->initWithRegistryObject(device);
    EXPECT_EQ(entry->GetRegistryEntry(), device);
    // Matching gave one reference and the retain above a second; the entry takes over the first,
    // so the count stays at 2 and drops to 1 when the entry goes.
    EXPECT_EQ(SendRefs(device), 2u) << "the entry adds none";
    entry->release();
    EXPECT_EQ(SendRefs(device), 1u);
    IOObjectRelease(device);
}

}  // namespace
