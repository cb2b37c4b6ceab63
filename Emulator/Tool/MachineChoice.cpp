#include "MachineChoice.h"

#include "ControlCommand.h"
#include "EmulatedDevices.h"

namespace CantorEmulator {

std::optional<MachineParts> MakeMachine(const std::string &name, const std::vector<std::string> &options,
                                        std::string &error, int &exitCode) {
    exitCode = kExitUsage;
    if (name == "emulated") {
        if (!options.empty()) {
            error = "serve: unexpected argument " + options[0];
            return std::nullopt;
        }
        auto driver = std::make_unique<SimulatedDriver>();
        auto devices = std::make_unique<EmulatedDevices>(*driver);
        return MachineParts{std::move(driver), std::move(devices)};
    }
    if (name == "host") {
        exitCode = kExitFailure;
        error = "serve: the host machine (udev and ALSA) is not built yet; use --machine emulated";
        return std::nullopt;
    }
    error = "serve: unknown machine " + name + " (emulated or host)";
    return std::nullopt;
}

}  // namespace CantorEmulator
