// The sample rate a card streams at, from its stream state in /proc/asound:
// the rate of a running substream (playback first), 0 while nothing streams.
// `procRoot` is "/proc" on a real machine; tests give a folder of their own.
#pragma once
#include <cstdint>
#include <string>

namespace CantorHostMachine {

std::uint32_t StreamingSampleRate(const std::string &procRoot, int card);

}  // namespace CantorHostMachine
