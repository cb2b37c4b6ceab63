// Whether the kernel's USB audio driver is available on this machine: loaded
// (sysfs lists its module) or present as a module of the running kernel.
// This is the host machine's "driver installed". `root` is "/" on a real
// machine; tests give a folder of their own.
#pragma once
#include <string>

namespace CantorHostMachine {

bool UsbAudioDriverAvailable(const std::string &root = "/", const std::string &kernelRelease = "");

}  // namespace CantorHostMachine
