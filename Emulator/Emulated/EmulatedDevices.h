// The emulated machine's device source: the control commands that plug and
// unplug devices, set the driver's values and inject faults.
#pragma once
#include "DeviceSource.h"
#include "Machine.h"
#include "SimulatedDriver.h"

namespace CantorEmulator {

class EmulatedDevices : public DeviceSource {
public:
    explicit EmulatedDevices(SimulatedDriver &driver) : fDriver(driver) {}
    ControlReply Change(Machine &machine, const std::vector<std::string> &args) override;

private:
    SimulatedDriver &fDriver;
};

// The emulated machine: the kernel over the simulated driver, its devices
// plugged by the control command.
struct EmulatedMachine {
    explicit EmulatedMachine(DeviceAccess access = DeviceAccess{}) : machine(driver, access) {}
    SimulatedDriver driver;
    EmulatedDevices devices{driver};
    Machine machine;
};

}  // namespace CantorEmulator
