// The clock of the service process: the monotonic time, and pauses (Delay,
// the re-enumeration's waits, the settings' lock waits) that a stop request
// ends at once, so that SIGINT or SIGTERM never waits for a retry.
#pragma once
#include <Clock/PlatformClock.h>

#include <chrono>

class ServiceClock : public Platform::Clock {
public:
    std::chrono::nanoseconds Now() override;
    // Waits the duration, or until a stop is requested.
    void SleepFor(std::chrono::nanoseconds duration) override;

protected:
    // How long a pause of `duration` really waits; negative: until a stop.
    virtual std::chrono::nanoseconds RealDuration(std::chrono::nanoseconds duration) { return duration; }
};
