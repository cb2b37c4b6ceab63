// Makes the USB stack detach and re-attach a device so that driver matching
// runs for it again.
#pragma once
#include <IOKit/IOKitLib.h>

// Consumes the caller's reference to the device in every case. True when the
// device was re-enumerated and everything was given back without error;
// otherwise *failure (when given) receives the integer that was thrown (an
// IOKit result, a memory-manager error or one of the library's codes).
Boolean VT_USB_ReEnumerateDevice(io_service_t device, long *failure = nullptr);
