// Where a machine's devices come from. The emulated machine's come from the
// control commands that change devices (plug, unplug, set, fault); a machine
// over real hardware watches the host's devices (udev) from Start to Stop
// and plugs and unplugs them in the machine as they come and go.
#pragma once
#include <string>
#include <vector>

#include "EmulatorProtocol.h"

namespace CantorEmulator {

class Machine;

class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    // Publishes the devices present (Machine::Plug) and starts watching for
    // more; false with `error` when it cannot. Called before the server
    // takes clients.
    virtual bool Start(Machine &machine, std::string &error);
    // Stops watching; called once the server no longer serves.
    virtual void Stop() {}
    // A control command that changes devices (plug, unplug, set or fault),
    // from an account that may change the machine. A source whose devices
    // come from the host takes none of them and says so (what this does).
    virtual ControlReply Change(Machine &machine, const std::vector<std::string> &args);
};

}  // namespace CantorEmulator
