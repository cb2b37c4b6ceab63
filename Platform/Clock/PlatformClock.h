// One clock for every pause the platform layer takes (Delay, sleep, lock
// waits), so tests can replace it and count the pauses instead of waiting.
#pragma once
#include <chrono>
#include <mutex>
#include <vector>

namespace Platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::nanoseconds Now() = 0;  // monotonic
    virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
};

Clock &CurrentClock();
// Installs a clock (not owned); null restores the real one.
void SetClock(Clock *clock);

// A clock that never sleeps: SleepFor advances Now and records each pause.
class ManualClock : public Clock {
public:
    std::chrono::nanoseconds Now() override;
    void SleepFor(std::chrono::nanoseconds duration) override;
    std::vector<std::chrono::nanoseconds> Pauses() const;

private:
    mutable std::mutex fMutex;
    std::chrono::nanoseconds fNow{0};
    std::vector<std::chrono::nanoseconds> fPauses;
};

// Installs a clock for the lifetime of a scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock &clock) { SetClock(&clock); }
    ~ScopedClock() { SetClock(nullptr); }
};

}  // namespace Platform
