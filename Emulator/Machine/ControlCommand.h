// The control command's subcommands (everything but `serve`), run inside the
// emulator by its server, so that the command-line tool and tests share one
// parser.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "EmulatorProtocol.h"
#include "Machine.h"

namespace CantorEmulator {

// Exit codes of the control command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // no emulator, unknown or unplugged device, nothing to do
inline constexpr int kExitUsage = 2;    // unknown subcommand, option or key; bad value

// Who runs a control command: the peer's account and its session. A large
// reply (`calls`) is counted against the session's account before it is
// made; `counted` is what is counted for it, which the caller takes over as
// the count of the reply's frame (or gives back with Machine::CountBuffers).
// Session 0: nothing is counted.
struct ControlCaller {
    std::uint32_t uid = 0;
    std::uint64_t session = 0;
    std::uint64_t counted = 0;
};

class DeviceSource;

// Runs one control command. The machine serves every account, but only root
// and the account running the emulator may change it (plug, unplug, set,
// fault, kext remove or restore); every account may read it. The commands
// that change devices go to the machine's device source. A reply too large
// for one frame becomes an error.
ControlReply RunControl(Machine &machine, DeviceSource &source, const std::vector<std::string> &args,
                        ControlCaller &caller);

// The usage text printed for `help` and usage errors.
std::string ControlUsage();

}  // namespace CantorEmulator
