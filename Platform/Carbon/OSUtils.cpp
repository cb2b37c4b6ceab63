#include <Carbon/OSUtils.h>

#include "../Clock/PlatformClock.h"

using namespace std::chrono;

extern "C" UInt32 TickCount(void) {
    return static_cast<UInt32>(duration_cast<nanoseconds>(Platform::CurrentClock().Now()).count() * 60 / 1000000000LL);
}

extern "C" void Delay(unsigned long numTicks, unsigned long *finalTicks) {
    // A tick is 1/60 s; the pause goes through the replaceable clock.
    Platform::CurrentClock().SleepFor(nanoseconds(static_cast<long long>(numTicks) * 1000000000LL / 60));
    if (finalTicks) *finalTicks = TickCount();
}
