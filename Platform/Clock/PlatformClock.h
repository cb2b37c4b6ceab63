// One clock for every pause the platform layer takes (Delay, sleep, lock
// waits), so tests can replace it and count the pauses instead of waiting,
// and for the wall-clock time the platform shows (CFAbsoluteTimeGetCurrent),
// so tests can step it as an administrator or a time daemon would.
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
    // Since the Unix epoch; may step either way at any time.
    virtual std::chrono::nanoseconds WallNow();
};

Clock &CurrentClock();
// Installs a clock (not owned); null restores the real one.
void SetClock(Clock *clock);

// A clock that never sleeps: SleepFor advances Now and the wall clock and
// records each pause. The wall clock starts at the real time and moves only
// by pauses and steps.
class ManualClock : public Clock {
public:
    std::chrono::nanoseconds Now() override;
    void SleepFor(std::chrono::nanoseconds duration) override;
    std::chrono::nanoseconds WallNow() override;
    void StepWallClock(std::chrono::nanoseconds delta);
    std::vector<std::chrono::nanoseconds> Pauses() const;

private:
    mutable std::mutex fMutex;
    std::chrono::nanoseconds fNow{0};
    std::chrono::nanoseconds fWall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::vector<std::chrono::nanoseconds> fPauses;
};

// Installs a clock for the lifetime of a scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock &clock) { SetClock(&clock); }
    ~ScopedClock() { SetClock(nullptr); }
};

}  // namespace Platform
