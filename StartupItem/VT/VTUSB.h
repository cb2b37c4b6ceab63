// Scoped USB device and interface owners.
#pragma once
#include <IOKit/usb/IOUSBLib.h>

#include "VTIOObject.h"
#include "VTIOServiceGoneDeadMessage.h"
#include "VTPlugInInterface.h"

namespace VT {
namespace USB {

extern const CFUUIDRef kUSBDeviceInterfaceUUID;     // IOUSBDeviceInterface187
extern const CFUUIDRef kUSBInterfaceInterfaceUUID;  // IOUSBInterfaceInterface183

// Retries an open refused because another client holds the device, 1 s
// apart, up to 10 times; answers the last result.
enum { kOpenRetries = 10 };

class DeviceInterface : public ServiceInterface<IOUSBDeviceStruct187> {
public:
    explicit DeviceInterface(IOCFPlugInInterfaceStruct **plugIn);
};

// The device open for this task; closed again only while its service lives.
class OpenDevice {
public:
    OpenDevice(io_service_t service, IOUSBDeviceStruct187 **device, IOServiceGoneDeadMessageCenter &center);
    virtual ~OpenDevice() noexcept(false);
    OpenDevice(const OpenDevice &) = delete;
    OpenDevice &operator=(const OpenDevice &) = delete;

private:
    IOUSBDeviceStruct187 **fDevice;
    IOServiceGoneDeadMessageRecipient fRecipient;
};

// An interface open for this task; closed only while both the interface's
// and its device's services live. Keeps the device reference that GetDevice
// hands out until it ends.
class OpenInterface {
public:
    OpenInterface(io_service_t service, IOUSBInterfaceStruct183 **interface, IOServiceGoneDeadMessageCenter &center);
    virtual ~OpenInterface() noexcept(false);
    OpenInterface(const OpenInterface &) = delete;
    OpenInterface &operator=(const OpenInterface &) = delete;

    static io_service_t CallGetDevice(IOUSBInterfaceStruct183 **interface);
    static void Open(IOUSBInterfaceStruct183 **interface);

private:
    IOUSBInterfaceStruct183 **fInterface;
    IOServiceGoneDeadMessageRecipient fInterfaceRecipient;
    io_service_t fDevice;  // the interface's own device handle, borrowed
    IOServiceGoneDeadMessageRecipient fDeviceRecipient;
};

}  // namespace USB
}  // namespace VT
