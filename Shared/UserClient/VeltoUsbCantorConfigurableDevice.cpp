/*
 * Reads a USB device's firmware version from the registry and sends dictionaries to the driver
 * service below that device. A message starts in CreateBaseMessage, can be extended by the caller
 * and goes out through SendMessage, which leaves its release to the caller. The service is looked
 * up on the first send and its reference kept until dealloc.
 */
#include "VeltoUsbCantorConfigurableDevice.h"

#include <CantorDriverLink.h>

VeltoUsbCantorConfigurableDevice *VeltoUsbCantorConfigurableDevice::initWithDeviceEntry(VeltoShDrCantorUsbDeviceEntry *device) {
    NSObject::init();
    // The registry object is borrowed from the entry, so the entry must live as long as this
    // object. With a null entry the readers answer false or 0.
    if (device) device->retain();
    fDevice = device;
    fConfigurationDriverRegistryEntry = IO_OBJECT_NULL;
    return this;
}

void VeltoUsbCantorConfigurableDevice::dealloc() {
    if (fDevice) fDevice->release();
    fDevice = nullptr;
    if (fConfigurationDriverRegistryEntry != IO_OBJECT_NULL) IOObjectRelease(fConfigurationDriverRegistryEntry);
    fConfigurationDriverRegistryEntry = IO_OBJECT_NULL;
    NSObject::dealloc();
}

Boolean VeltoUsbCantorConfigurableDevice::GetFirmwareVersion(UInt32 *version) {
    if (!fDevice) return false;
    CFTypeRef property = IORegistryEntryCreateCFProperty(fDevice->GetRegistryEntry(), CFSTR("bcdDevice"), kCFAllocatorDefault, 0);
    if (!property) return false;
    Boolean converted = false;
    // A property of another type answers false. A number is converted to a signed 32-bit value:
    // 0x0102 arrives as 258.
    if (CFGetTypeID(property) == CFNumberGetTypeID())
        converted = CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt32Type, reinterpret_cast<SInt32 *>(version));
    CFRelease(property);
    return converted;
}

io_registry_entry_t VeltoUsbCantorConfigurableDevice::FindConfigurationDriver() {
    if (!fDevice) return IO_OBJECT_NULL;
    io_iterator_t below = IO_OBJECT_NULL;
    if (IORegistryEntryCreateIterator(fDevice->GetRegistryEntry(), kIOServicePlane, kIORegistryIterateRecursively, &below) != KERN_SUCCESS)
        return IO_OBJECT_NULL;
    CFStringRef wanted = CFStringCreateWithCString(kCFAllocatorDefault, kCantorUserClientClass, kCFStringEncodingMacRoman);
    io_registry_entry_t found = IO_OBJECT_NULL;
    // A match ends the loop with its reference kept for the caller; other entries are released as
    // they are passed.
    while (wanted && found == IO_OBJECT_NULL) {
        io_registry_entry_t entry = IOIteratorNext(below);
        if (entry == IO_OBJECT_NULL) break;
        CFTypeRef className = IORegistryEntryCreateCFProperty(entry, CFSTR(kIOClassKey), kCFAllocatorDefault, 0);
        // The type is checked before the cast. Names are compared exactly, so an entry of a
        // derived class does not match.
        if (className && CFGetTypeID(className) == CFStringGetTypeID() &&
            CFStringCompare(static_cast<CFStringRef>(className), wanted, 0) == kCFCompareEqualTo)
            found = entry;
        else
            IOObjectRelease(entry);
        if (className) CFRelease(className);
    }
    if (wanted) CFRelease(wanted);
    IOObjectRelease(below);
    return found;
}

CFMutableDictionaryRef VeltoUsbCantorConfigurableDevice::CreateBaseMessage(UInt32 messageId) {
    CFMutableDictionaryRef message =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (!message) return nullptr;
    // The bits are kept but the number is signed: an id of 0xFFFFFFFF is stored as -1.
    SInt32 value = static_cast<SInt32>(messageId);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
    if (!number) {
        // A message without its id is no message.
        CFRelease(message);
        return nullptr;
    }
    CFDictionarySetValue(message, CFSTR("MessageId"), number);
    // The dictionary holds its own reference by now.
    CFRelease(number);
    return message;
}

Boolean VeltoUsbCantorConfigurableDevice::SendMessage(CFDictionaryRef message) {
    // A failed search leaves the field at 0, so the next call searches again and can find a driver
    // that has appeared since.
    if (fConfigurationDriverRegistryEntry == IO_OBJECT_NULL) fConfigurationDriverRegistryEntry = FindConfigurationDriver();
    if (fConfigurationDriverRegistryEntry == IO_OBJECT_NULL) return false;
    return IORegistryEntrySetCFProperties(fConfigurationDriverRegistryEntry, message) == KERN_SUCCESS;
}
