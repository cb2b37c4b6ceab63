/*
 * Wraps the registry object of one USB device and answers its numeric properties and its audio
 * driver child. The public number getters hand a fixed key to GetNumberProperty, which does the
 * lookup and conversion, while getUserClientService walks the device's children. All of them work
 * on fDevice, which is taken over at initialization and released in dealloc.
 */
#include "VeltoShDrCantorUsbDeviceEntry.h"

#include <CoreFoundation/CoreFoundation.h>

const char kProviderClass[] = "IOUSBDevice";

VeltoShDrCantorUsbDeviceEntry *VeltoShDrCantorUsbDeviceEntry::initWithRegistryObject(io_object_t device) {
    NSObject::init();
    fDevice = device;
    return this;
}

void VeltoShDrCantorUsbDeviceEntry::dealloc() {
    if (fDevice != IO_OBJECT_NULL) IOObjectRelease(fDevice);
    fDevice = IO_OBJECT_NULL;
    NSObject::dealloc();
}

io_object_t VeltoShDrCantorUsbDeviceEntry::GetRegistryEntry() { return fDevice; }

Boolean VeltoShDrCantorUsbDeviceEntry::GetNumberProperty(const char *key, UInt32 *value) {
    CFStringRef cfKey = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingMacRoman);
    if (!cfKey) return false;
    CFTypeRef property = IORegistryEntryCreateCFProperty(fDevice, cfKey, kCFAllocatorDefault, 0);
    CFRelease(cfKey);
    if (!property) return false;
    Boolean converted = false;
    // The property may be of any CF type, and CFNumberGetValue may be used only on a number;
    // another type answers false and leaves the output untouched.
    if (CFGetTypeID(property) == CFNumberGetTypeID())
        converted = CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt32Type, reinterpret_cast<SInt32 *>(value));
    CFRelease(property);
    return converted;
}

Boolean VeltoShDrCantorUsbDeviceEntry::GetProductId(UInt32 *productId) { return GetNumberProperty("idProduct", productId); }

Boolean VeltoShDrCantorUsbDeviceEntry::GetLocationId(UInt32 *locationId) { return GetNumberProperty("locationID", locationId); }

Boolean VeltoShDrCantorUsbDeviceEntry::GetFirmwareVersion(UInt32 *version) { return GetNumberProperty("bcdDevice", version); }

io_service_t VeltoShDrCantorUsbDeviceEntry::getUserClientService() {
    io_iterator_t children = IO_OBJECT_NULL;
    if (IORegistryEntryGetChildIterator(fDevice, kIOServicePlane, &children) != KERN_SUCCESS) return IO_OBJECT_NULL;
    io_service_t found = IO_OBJECT_NULL;
    while (io_object_t child = IOIteratorNext(children)) {
        if (IOObjectConformsTo(child, "IOAudioDevice")) {
            found = child;
            // Leaves before the release below, so the match keeps the iterator's reference for the
            // caller, while children passed over are released.
            break;
        }
        IOObjectRelease(child);
    }
    IOObjectRelease(children);
    return found;
}
