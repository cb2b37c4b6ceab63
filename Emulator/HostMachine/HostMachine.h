// The host machine behind the machine's two seams: its devices come from
// udev (a DeviceSource that plugs and unplugs them in the machine as the
// kernel reports them, from its own thread) and its driver's part is played
// over each device's sound card (a Driver). Both share one HostDevices under
// a lock of their own, which is taken after the machine's, never around it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "DeviceSource.h"
#include "Driver.h"

namespace CantorHostMachine {

struct HostMachineParts {
    std::unique_ptr<CantorEmulator::Driver> driver;
    std::unique_ptr<CantorEmulator::DeviceSource> devices;
};

// The options of `serve` that are the host machine's own, for --help.
inline constexpr const char *kHostMachineOptions =
    "[--card-name TEMPLATE] [--proc-root DIR] [--device-table FILE] [--try-device VENDOR:PRODUCT]";

// Makes the host machine from its options. None, with one line in `error`
// and `usage` telling whether the options were at fault, when an option is
// bad or the device table cannot be read.
std::unique_ptr<HostMachineParts> MakeHostMachine(const std::vector<std::string> &options, std::string &error, bool &usage);

// The device table installed beside the executable (PREFIX/share/cantor/host-devices.conf).
std::string InstalledDeviceTablePath();

}  // namespace CantorHostMachine
