#include "VTUSBReEnumerate.h"

#include "VTIOObject.h"
#include "VTUSB.h"

namespace {

CFUUIDRef DeviceUserClientTypeID() {
    // kIOUSBDeviceUserClientTypeID
    return CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x9D, 0xC7, 0xB7, 0x80, 0x9E, 0xC0, 0x11, 0xD4, 0xA5, 0x4F, 0x00, 0x0A, 0x27,
                                          0x05, 0x28, 0x61);
}

}  // namespace

Boolean VT_USB_ReEnumerateDevice(io_service_t deviceHandle, long *failure) {
    bool handleOwned = false;  // once the service wrapper holds the caller's reference
    long thrown = 0;
    try {
        VT::IOServiceGoneDeadMessageCenter center;
        VT::IOService service(deviceHandle, center);
        handleOwned = true;
        VT::ServicePlugInInterface plugIn(deviceHandle, DeviceUserClientTypeID(), center);
        VT::USB::DeviceInterface device(plugIn.Get());
        VT::USB::OpenDevice open(deviceHandle, device.Get(), center);
        VT::ThrowIfErrorFunc(static_cast<int>((*device.Get())->USBDeviceReEnumerate(device.Get(), 0)));
    } catch (int result) {
        thrown = result;
    } catch (long error) {
        thrown = error;
    } catch (...) {
        thrown = kIOReturnNoMemory;
    }
    if (thrown == 0) return true;
    // The centre could not be made: nothing owns the reference yet.
    if (!handleOwned && deviceHandle != 0) IOObjectRelease(deviceHandle);
    if (failure) *failure = thrown;
    return false;
}
