/*
 * Turns a machine name and its leftover `serve` options into a driver and a device source. A
 * failure returns nullopt with the message in `error` and the status in `exitCode`.
 */
#include "MachineChoice.h"

#include "ControlCommand.h"
#include "EmulatedDevices.h"
#include "HostMachine.h"

namespace CantorEmulator {

std::optional<MachineParts> MakeMachine(const std::string &name, const std::vector<std::string> &options,
                                        std::string &error, int &exitCode) {
    // Set up front, so a stray option or an unknown name only has to fill in `error`.
    exitCode = kExitUsage;
    if (name == "emulated") {
        if (!options.empty()) {
            error = "serve: unexpected argument " + options[0];
            return std::nullopt;
        }
        auto driver = std::make_unique<SimulatedDriver>();
        // Moving the unique_ptr below leaves the driver at its address.
        auto devices = std::make_unique<EmulatedDevices>(*driver);
        return MachineParts{std::move(driver), std::move(devices)};
    }
    if (name == "host") {
        // Starts true, so a failure that leaves it alone counts as a usage error.
        bool usage = true;
        auto host = CantorHostMachine::MakeHostMachine(options, error, usage);
        if (!host) {
            exitCode = usage ? kExitUsage : kExitFailure;
            return std::nullopt;
        }
        return MachineParts{std::move(host->driver), std::move(host->devices)};
    }
    error = "serve: unknown machine " + name + " (emulated or host)";
    return std::nullopt;
}

}  // namespace CantorEmulator
