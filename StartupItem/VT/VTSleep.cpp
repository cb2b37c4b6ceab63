#include "VTSleep.h"

#include <Clock/PlatformClock.h>

#include <chrono>

namespace VT {

unsigned int sleep(unsigned int seconds) {
    Platform::Clock &clock = Platform::CurrentClock();
    const auto start = clock.Now();
    clock.SleepFor(std::chrono::seconds(seconds));
    const auto slept = clock.Now() - start;
    if (slept >= std::chrono::seconds(seconds)) return 0;
    return static_cast<unsigned int>(std::chrono::ceil<std::chrono::seconds>(std::chrono::seconds(seconds) - slept).count());
}

}  // namespace VT
