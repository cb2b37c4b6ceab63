// Port-right helpers of the IOKit owners.
#pragma once
#include <IOKit/IOKitLib.h>

namespace VT {

// Gives back one user reference of this task's right to the name.
kern_return_t MachPortDeallocate(mach_port_t name);
// This task's user references on the object's send right (not a count kept
// by the kernel object, whatever the name says); stored only on success.
kern_return_t IOObjectGetKernelRetainCount(io_object_t object, UInt32 *count);

}  // namespace VT
