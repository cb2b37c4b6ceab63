// The service's controller: owns the mixer settings, the mixer user client
// and the USB device monitor, and decides at each attach of a Cantor whether
// to restore the saved mixer values or to have the device re-enumerated.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include "PDeviceObserver.h"

class VeltoShDrCantorUsbDeviceEntry;
class VeltoUsbCantorPreferences;
class VeltoUsbCantorUserClient;
class VeltoUsbDeviceMonitor;

#define kCantorCSVersionText "1.9.1"
#define kReenumerationFailedMessage "Unable to obtain access to Rapidline USB device. Try re-installing the Velto software.\n"

enum {
    kCantorProductId = 0x3C17,
    kConnectAttempts = 6,
    kConnectRetryTicks = 15,  // 1/60 s each
};

class ConfigurationService : public NSObject, public PDeviceObserver {
public:
    ConfigurationService *init();
    ConfigurationService *initArg(SInt32 argc);
    // Nil when the version was asked for ("-v" or "-V" as the first
    // argument) or a collaborator could not be made.
    ConfigurationService *initArg(SInt32 argc, char **argv);

    void DeviceAdded(VeltoShDrCantorUsbDeviceEntry *entry) override;
    // The value of "VeltoDriverType" below the device, for the caller to
    // release, or null.
    CFTypeRef GetDriverType(VeltoShDrCantorUsbDeviceEntry *entry);
    Boolean ReenumerateDevice(VeltoShDrCantorUsbDeviceEntry *entry);

    // Whether a re-enumeration was asked for in this run (for all Cantors).
    static Boolean IsReenumerated();

protected:
    void dealloc() override;

private:
    VeltoUsbDeviceMonitor *fDeviceMonitor = nullptr;
    VeltoUsbCantorPreferences *fPreferences = nullptr;
    VeltoUsbCantorUserClient *fUserClient = nullptr;
};
