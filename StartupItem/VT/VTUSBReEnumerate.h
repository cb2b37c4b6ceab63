// Makes the USB stack detach and re-attach a device so that driver matching
// runs for it again.
#pragma once
#include <IOKit/IOKitLib.h>

// Consumes the caller's reference to the device in every case. True when the
// device was re-enumerated and everything was given back without error.
Boolean VT_USB_ReEnumerateDevice(io_service_t device);
