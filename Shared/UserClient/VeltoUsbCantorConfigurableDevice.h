// A USB device entry with the driver's configuration service below it: reads
// the firmware version and sends configuration messages as property sets.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSObject.h>
#include <IOKit/IOKitLib.h>

#include "VeltoShDrCantorUsbDeviceEntry.h"

class VeltoUsbCantorConfigurableDevice : public NSObject {
public:
    // Holds a reference to the entry.
    VeltoUsbCantorConfigurableDevice *initWithDeviceEntry(VeltoShDrCantorUsbDeviceEntry *device);

    // The USB device's "bcdDevice"; false when missing (output untouched).
    Boolean GetFirmwareVersion(UInt32 *version);
    // The first entry below the device whose "IOClass" is the configuration
    // driver's class, or 0; the caller owns it.
    io_registry_entry_t FindConfigurationDriver();
    // A new message holding "MessageId"; the caller releases it.
    CFMutableDictionaryRef CreateBaseMessage(UInt32 messageId);
    // True when the driver accepted the message as a property set.
    Boolean SendMessage(CFDictionaryRef message);

protected:
    void dealloc() override;

private:
    VeltoShDrCantorUsbDeviceEntry *fDevice = nullptr;
    io_registry_entry_t fConfigurationDriverRegistryEntry = IO_OBJECT_NULL;
};
