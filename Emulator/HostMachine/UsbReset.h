// Re-enumeration on the host machine: a real USB reset of the device
// (USBDEVFS_RESET on its /dev/bus/usb node). The kernel then probes its
// drivers again.
#pragma once
#include <string>

namespace CantorHostMachine {

// 0, or the failure as a negative errno.
int ResetUsbDevice(const std::string &node);

}  // namespace CantorHostMachine
