#include "VTUSB.h"

#include "VTErrors.h"
#include "VTSleep.h"

namespace VT {
namespace USB {

const CFUUIDRef kUSBDeviceInterfaceUUID = CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x3C, 0x9E, 0xE1, 0xEB, 0x24, 0x02, 0x11, 0xB2,
                                                                         0x8E, 0x7E, 0x00, 0x0A, 0x27, 0x80, 0x1E, 0x86);
const CFUUIDRef kUSBInterfaceInterfaceUUID = CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x1C, 0x43, 0x83, 0x56, 0x74, 0xC4, 0x11,
                                                                            0xD5, 0x92, 0xE6, 0x00, 0x0A, 0x27, 0x80, 0x1E, 0x86);

namespace {

template <class I>
IOReturn OpenWaitingForOtherClients(I **object, IOReturn (*open)(I **)) {
    IOReturn result = open(object);
    for (int retries = 0; result == kIOReturnExclusiveAccess && retries < kOpenRetries; ++retries) {
        if (sleep(1) != 0) break;  // cut short: the process is stopping
        result = open(object);
    }
    return result;
}

IOReturn OpenDeviceOnce(IOUSBDeviceStruct187 **device) { return (*device)->USBDeviceOpen(device); }
IOReturn OpenInterfaceOnce(IOUSBInterfaceStruct183 **interface) { return (*interface)->USBInterfaceOpen(interface); }

}  // namespace

DeviceInterface::DeviceInterface(IOCFPlugInInterfaceStruct **plugIn) : ServiceInterface<IOUSBDeviceStruct187>(plugIn, kUSBDeviceInterfaceUUID) {}

OpenDevice::OpenDevice(io_service_t service, IOUSBDeviceStruct187 **device, IOServiceGoneDeadMessageCenter &center)
    : fDevice(device), fRecipient(service, center) {
    ThrowIfErrorFunc(static_cast<int>(OpenWaitingForOtherClients(device, OpenDeviceOnce)));
}

OpenDevice::~OpenDevice() noexcept(false) {
    if (fRecipient.ServiceIsAlive()) (*fDevice)->USBDeviceClose(fDevice);
}

OpenInterface::OpenInterface(io_service_t service, IOUSBInterfaceStruct183 **interface, IOServiceGoneDeadMessageCenter &center)
    : fInterface(interface),
      fInterfaceRecipient(service, center),
      fDevice(CallGetDevice(interface)),
      fDeviceRecipient(fDevice, center) {
    ThrowIfErrorFunc(static_cast<int>((*interface)->USBInterfaceOpen(interface)));
}

OpenInterface::~OpenInterface() noexcept(false) {
    if (fInterfaceRecipient.ServiceIsAlive() && fDeviceRecipient.ServiceIsAlive()) (*fInterface)->USBInterfaceClose(fInterface);
}

io_service_t OpenInterface::CallGetDevice(IOUSBInterfaceStruct183 **interface) {
    io_service_t device = 0;
    ThrowIfErrorFunc(static_cast<int>((*interface)->GetDevice(interface, &device)));
    return device;
}

void OpenInterface::Open(IOUSBInterfaceStruct183 **interface) {
    ThrowIfErrorFunc(static_cast<int>(OpenWaitingForOtherClients(interface, OpenInterfaceOnce)));
}

}  // namespace USB
}  // namespace VT
