/*
 * Reads the environment afresh on each call, so later changes take effect.
 */
#include "SocketPath.h"

#include <cstdlib>

namespace CantorEmulator {

std::string EmulatorSocketPath() {
    const char *value = std::getenv(kSocketEnvironmentVariable);
    return (value && *value) ? value : kDefaultSocketPath;
}

}  // namespace CantorEmulator
