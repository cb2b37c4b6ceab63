#include "VTIOObject.h"

#include "VTErrors.h"
#include "VTMachPort.h"

namespace VT {

IOObject::IOObject(io_object_t object) : SystemWrapper<unsigned int>(object) {
    if (object == 0) ThrowErrorFunc(kErrNullObject);
}

IOObject::~IOObject() noexcept(false) { IOObjectRelease(Get()); }

IOService::IOService(io_service_t service, IOServiceGoneDeadMessageCenter &center) : IOObject(service), fCenter(center) {}

IOService::~IOService() noexcept(false) {
    UInt32 references = 0;
    if (IOObjectGetKernelRetainCount(Get(), &references) != KERN_SUCCESS || references == 1) {
        fCenter.DistributeMessage(IOServiceGoneDeadMessage{Get()}, 0);
    }
}

}  // namespace VT
