/*
 * Default behaviour of a device source: starting succeeds without publishing anything, and a
 * command that changes devices gets a failure reply that begins with the command's name.
 */
#include "DeviceSource.h"

#include "ControlParsing.h"

namespace CantorEmulator {

bool DeviceSource::Start(Machine &, std::string &) { return true; }

ControlReply DeviceSource::Change(Machine &, const std::vector<std::string> &args) {
    return Control::Fail(kExitFailure, args.at(0) +
                                           ": this machine's devices come from udev and the card; plug, unplug, set "
                                           "and fault are for the emulated machine (serve --machine emulated)");
}

}  // namespace CantorEmulator
