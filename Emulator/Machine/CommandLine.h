// `cantor-emulator`: `serve` runs the emulator; every other subcommand is
// sent to a running emulator, which answers with the text to print.
#pragma once

namespace CantorEmulator {

int CommandLineMain(int argc, char **argv);

}  // namespace CantorEmulator
