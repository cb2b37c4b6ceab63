#include "VTPlugInInterface.h"

namespace VT {

namespace {

CFUUIDRef PlugInInterfaceID() {
    // kIOCFPlugInInterfaceID
    return CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xC2, 0x44, 0xE8, 0x58, 0x10, 0x9C, 0x11, 0xD4, 0x91, 0xD4, 0x00, 0x50, 0xE4,
                                          0xC6, 0x42, 0x6F);
}

}  // namespace

// The plug-in is created before this wrapper exists; should registering the
// wrapper fail, nobody else would destroy it.
IOCFPlugInInterfaceWrapper::IOCFPlugInInterfaceWrapper(io_service_t service, IOCFPlugInInterfaceStruct **plugIn,
                                                       IOServiceGoneDeadMessageCenter &center) try
    : SystemWrapper<IOCFPlugInInterfaceStruct **>(plugIn), IOServiceGoneDeadMessageRecipient(service, center), fService(service) {
} catch (...) {
    IOObjectRetain(service);  // the destruction gives one reference away
    kern_return_t result = IODestroyPlugInInterface(plugIn);
    if (result != kIOReturnSuccess && result != kIOReturnNotOpen && result != kIOReturnNoDevice) IOObjectRelease(service);
}

IOCFPlugInInterfaceWrapper::~IOCFPlugInInterfaceWrapper() noexcept(false) {
    if (!ServiceIsAlive()) return;  // the service is gone; the plug-in must not be touched
    IOObjectRetain(fService);
    kern_return_t result = IODestroyPlugInInterface(Get());
    if (result == kIOReturnSuccess || result == kIOReturnNotOpen || result == kIOReturnNoDevice) return;
    IOObjectRelease(fService);
    if (MayThrowFromDestructor()) ThrowIfErrorFunc(static_cast<int>(result));
}

ServicePlugInInterface::ServicePlugInInterface(io_service_t service, CFUUIDRef plugInType, IOServiceGoneDeadMessageCenter &center)
    : IOCFPlugInInterfaceWrapper(service, CallIOCreatePlugInInterfaceForService(service, plugInType), center) {}

ServicePlugInInterface::~ServicePlugInInterface() noexcept(false) = default;

IOCFPlugInInterfaceStruct **ServicePlugInInterface::CallIOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef plugInType) {
    IOCFPlugInInterfaceStruct **plugIn = nullptr;
    SInt32 score = 0;
    ThrowIfErrorFunc(static_cast<int>(IOCreatePlugInInterfaceForService(service, plugInType, PlugInInterfaceID(), &plugIn, &score)));
    return plugIn;
}

}  // namespace VT
