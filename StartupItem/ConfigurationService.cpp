#include "ConfigurationService.h"

#include <Carbon/Carbon.h>
#include <IOKit/IOKitLib.h>

#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "VTUSBReEnumerate.h"
#include "VeltoShDrCantorUsbDeviceEntry.h"
#include "VeltoUsbCantorPreferences.h"
#include "VeltoUsbCantorUserClient.h"
#include "VeltoUsbDeviceMonitor.h"

namespace {

// At most one re-enumeration is asked for per run, for all Cantors together.
Boolean isReenumerated = false;

const char kDriverTypeKey[] = "VeltoDriverType";
const char kPrimaryDriverType[] = "Primary";
const char kUserClientClass[] = "VeltoUsbCantorUserClientDevice";

}  // namespace

ConfigurationService *ConfigurationService::init() { return initArg(-1); }

ConfigurationService *ConfigurationService::initArg(SInt32 argc) { return initArg(argc, nullptr); }

ConfigurationService *ConfigurationService::initArg(SInt32 argc, char **argv) {
    NSObject::init();
    if (argc > 1 && argv && argv[1] && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::puts(kCantorCSVersionText);
        release();
        return nullptr;
    }
    fPreferences = NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true);
    if (!fPreferences) {
        release();
        return nullptr;
    }
    fUserClient = NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(fPreferences);
    if (!fUserClient) {
        release();
        return nullptr;
    }
    fDeviceMonitor = NSAlloc<VeltoUsbDeviceMonitor>()->initWithObserver(this);
    if (!fDeviceMonitor) {
        release();
        return nullptr;
    }
    fDeviceMonitor->Start();  // reports the Cantors attached now
    return this;
}

void ConfigurationService::dealloc() {
    if (fDeviceMonitor) {
        fDeviceMonitor->Stop();
        fDeviceMonitor->release();
        fDeviceMonitor = nullptr;
    }
    if (fUserClient) {
        fUserClient->Disconnect();
        fUserClient->release();
        fUserClient = nullptr;
    }
    if (fPreferences) {
        fPreferences->release();
        fPreferences = nullptr;
    }
    NSObject::dealloc();
}

Boolean ConfigurationService::IsReenumerated() { return isReenumerated; }

void ConfigurationService::DeviceAdded(VeltoShDrCantorUsbDeviceEntry *entry) {
    if (!entry) {
        isReenumerated = false;
        return;
    }
    UInt32 productId = 0;
    if (!entry->GetProductId(&productId) || productId != kCantorProductId) return;

    CFTypeRef driverType = GetDriverType(entry);
    if (!driverType) {
        if (!isReenumerated) {
            isReenumerated = true;
            ReenumerateDevice(entry);
        }
        return;
    }
    CFStringRef primary = CFStringCreateWithCString(kCFAllocatorDefault, kPrimaryDriverType, kCFStringEncodingMacRoman);
    if (!primary) {
        CFRelease(driverType);
        return;
    }
    const bool isPrimary = CFGetTypeID(driverType) == CFStringGetTypeID() &&
                           CFStringCompare(static_cast<CFStringRef>(driverType), primary, 0) == kCFCompareEqualTo;
    if (!isPrimary) {
        if (!isReenumerated) {
            isReenumerated = true;
            ReenumerateDevice(entry);
        }
    } else {
        // The user client below this device, not the first in the registry:
        // with several Cantors attached, the one just attached is restored.
        IOReturn result = kIOReturnError;
        for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
            result = fUserClient->Connect(entry->GetRegistryEntry(), kUserClientClass, VeltoUsbCantorUserClient::ListenForData);
            if (result == kIOReturnSuccess) break;
            Delay(kConnectRetryTicks, nullptr);
        }
        if (result == kIOReturnSuccess) {
            // A settings file that exists but cannot be read leaves the device as it is.
            SInt32 cause = 0;
            if (fPreferences->LoadPreferencesWithResult(&cause) == kPrefLoadUnreadable) {
                syslog(LOG_ERR, "The settings file could not be read (%s); the Cantor keeps its values.",
                       cause == coreFoundationUnknownErr ? "damaged" : std::strerror(cause));
            } else {
                fPreferences->SetPreferences(fUserClient);
            }
        }
        // The previous attach's connection, closed once the values are in.
        fUserClient->CloseReplacedConnection();
    }
    CFRelease(primary);
    CFRelease(driverType);
}

CFTypeRef ConfigurationService::GetDriverType(VeltoShDrCantorUsbDeviceEntry *entry) {
    io_iterator_t iterator = 0;
    if (IORegistryEntryCreateIterator(entry->GetRegistryEntry(), kIOServicePlane, kIORegistryIterateRecursively, &iterator) != KERN_SUCCESS) {
        return nullptr;
    }
    CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, kDriverTypeKey, kCFStringEncodingMacRoman);
    if (!key) {
        IOObjectRelease(iterator);
        return nullptr;
    }
    CFTypeRef value = nullptr;
    while (!value) {
        io_registry_entry_t child = IOIteratorNext(iterator);
        if (!child) break;
        value = IORegistryEntryCreateCFProperty(child, key, kCFAllocatorDefault, 0);
        IOObjectRelease(child);
    }
    CFRelease(key);
    IOObjectRelease(iterator);
    return value;
}

Boolean ConfigurationService::ReenumerateDevice(VeltoShDrCantorUsbDeviceEntry *entry) {
    io_service_t device = entry->GetRegistryEntry();
    IOObjectRetain(device);  // the re-enumeration consumes this call's own reference
    Boolean result = VT_USB_ReEnumerateDevice(device);
    if (!result) syslog(LOG_ERR, kReenumerationFailedMessage);
    return result;
}
