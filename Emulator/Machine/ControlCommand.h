// The control command's subcommands (everything but `serve`), run inside the
// emulator so that the command-line tool and tests share one parser.
#pragma once
#include <string>
#include <vector>

#include "EmulatorProtocol.h"
#include "Machine.h"

namespace CantorEmulator {

// Exit codes of the control command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // no emulator, unknown or unplugged device, nothing to do
inline constexpr int kExitUsage = 2;    // unknown subcommand, option or key; bad value

ControlReply RunControl(Machine &machine, const std::vector<std::string> &args);

// The usage text printed for `help` and usage errors.
std::string ControlUsage();

}  // namespace CantorEmulator
