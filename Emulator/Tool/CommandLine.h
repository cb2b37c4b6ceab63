// `cantor-emulator`: `serve` runs the emulator; every other subcommand is
// sent to a running emulator, which answers with the text to print.
#pragma once

namespace CantorEmulator {

// The group whose members may use the mixer unless `serve --device-group` names another.
inline constexpr const char *kDefaultDeviceGroup = "audio";

int CommandLineMain(int argc, char **argv);

}  // namespace CantorEmulator
