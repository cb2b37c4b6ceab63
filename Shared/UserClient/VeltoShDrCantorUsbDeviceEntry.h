// One attached USB device: owns one reference to its registry object and
// reads the USB family's standard properties from it.
#pragma once
#include <Foundation/NSObject.h>
#include <IOKit/IOKitLib.h>

// The registry class of USB devices.
extern const char kProviderClass[];

class VeltoShDrCantorUsbDeviceEntry : public NSObject {
public:
    // Takes over the caller's reference to the registry object.
    VeltoShDrCantorUsbDeviceEntry *initWithRegistryObject(io_object_t device);

    // Borrowed: valid while the entry lives.
    io_object_t GetRegistryEntry();
    // Each false when the property is missing (output untouched) or does not
    // fit a signed 32-bit integer.
    Boolean GetProductId(UInt32 *productId);
    Boolean GetLocationId(UInt32 *locationId);
    // BCD, one decimal digit per four bits (0x0102 for 1.02).
    Boolean GetFirmwareVersion(UInt32 *version);
    // The first direct child that is an IOAudioDevice, or 0; the caller owns it.
    io_service_t getUserClientService();

protected:
    void dealloc() override;

private:
    Boolean GetNumberProperty(const char *key, UInt32 *value);

    io_object_t fDevice = IO_OBJECT_NULL;
};
