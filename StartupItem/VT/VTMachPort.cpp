#include "VTMachPort.h"

namespace VT {

kern_return_t MachPortDeallocate(mach_port_t name) { return mach_port_deallocate(mach_task_self(), name); }

kern_return_t IOObjectGetKernelRetainCount(io_object_t object, UInt32 *count) {
    mach_port_urefs_t refs = 0;
    kern_return_t result = mach_port_get_refs(mach_task_self(), object, MACH_PORT_RIGHT_SEND, &refs);
    if (result == KERN_SUCCESS) *count = refs;
    return result;
}

}  // namespace VT
