// The one place where `serve` chooses its machine (`--machine emulated|host`):
// both share the kernel (Machine) and bring their own device source and driver.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceSource.h"
#include "Driver.h"

namespace CantorEmulator {

struct MachineParts {
    std::unique_ptr<Driver> driver;
    std::unique_ptr<DeviceSource> devices;
};

inline constexpr const char *kDefaultMachine = "emulated";

// The parts of the machine `name`, made with the options of `serve` that are
// that machine's own; nullopt with `error` (one line) and `exitCode` when
// there is no such machine, an option is not its own, or it cannot be made.
std::optional<MachineParts> MakeMachine(const std::string &name, const std::vector<std::string> &options,
                                        std::string &error, int &exitCode);

}  // namespace CantorEmulator
