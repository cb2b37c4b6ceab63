// Where the emulator's call socket lives. One rule for every program: the
// environment variable CANTOR_EMULATOR_SOCKET, when set and not empty, names
// the socket; otherwise the machine-wide default below.
#pragma once
#include <string>

namespace CantorEmulator {

inline constexpr const char *kDefaultSocketPath = "/run/cantor-emulator.sock";
inline constexpr const char *kSocketEnvironmentVariable = "CANTOR_EMULATOR_SOCKET";

std::string EmulatorSocketPath();

}  // namespace CantorEmulator
