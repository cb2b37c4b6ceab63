// Where the host machine's pieces report what went wrong: one line per
// problem, naming the device, card or control it concerns.
#pragma once
#include <functional>
#include <string>

namespace CantorHostMachine {

using LogLine = std::function<void(const std::string &line)>;

}  // namespace CantorHostMachine
