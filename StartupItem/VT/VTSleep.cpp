#include "VTSleep.h"

#include <Clock/PlatformClock.h>

#include <chrono>

namespace VT {

unsigned int sleep(unsigned int seconds) {
    Platform::CurrentClock().SleepFor(std::chrono::seconds(seconds));
    return 0;
}

}  // namespace VT
