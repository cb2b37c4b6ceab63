#include "PlatformClock.h"

#include <atomic>
#include <thread>

namespace Platform {

std::chrono::nanoseconds Clock::WallNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
}

namespace {
class RealClock : public Clock {
public:
    std::chrono::nanoseconds Now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    void SleepFor(std::chrono::nanoseconds duration) override {
        if (duration.count() > 0) std::this_thread::sleep_for(duration);
    }
};
RealClock gRealClock;
std::atomic<Clock *> gClock{nullptr};
}  // namespace

Clock &CurrentClock() {
    Clock *c = gClock.load(std::memory_order_acquire);
    return c ? *c : gRealClock;
}

void SetClock(Clock *clock) { gClock.store(clock, std::memory_order_release); }

std::chrono::nanoseconds ManualClock::Now() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fNow;
}

void ManualClock::SleepFor(std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> lock(fMutex);
    fPauses.push_back(duration);
    fNow += duration;
    fWall += duration;
}

std::chrono::nanoseconds ManualClock::WallNow() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fWall;
}

void ManualClock::StepWallClock(std::chrono::nanoseconds delta) {
    std::lock_guard<std::mutex> lock(fMutex);
    fWall += delta;
}

std::vector<std::chrono::nanoseconds> ManualClock::Pauses() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fPauses;
}

}  // namespace Platform
