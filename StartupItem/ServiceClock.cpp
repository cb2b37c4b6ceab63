/*
 * Pauses by polling the stop descriptor with a timeout, so a stop request wakes the sleeper early.
 */
#include "ServiceClock.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "ServiceStop.h"

std::chrono::nanoseconds ServiceClock::Now() { return std::chrono::steady_clock::now().time_since_epoch(); }

void ServiceClock::SleepFor(std::chrono::nanoseconds duration) {
    const std::chrono::nanoseconds real = RealDuration(duration);
    const bool untilStop = real.count() < 0;
    const auto deadline = std::chrono::steady_clock::now() + real;
    pollfd stop = {ServiceStop::Descriptor(), POLLIN, 0};
    // An interrupted poll comes back here, and the time left is worked out anew from the fixed
    // deadline, so signals do not lengthen the pause.
    while (!ServiceStop::IsRequested()) {
        timespec timeout = {};
        if (!untilStop) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left.count() <= 0) return;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        // Without a descriptor it polls nothing and merely times out.
        if (ppoll(&stop, stop.fd >= 0 ? 1 : 0, untilStop ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) return;
    }
}
