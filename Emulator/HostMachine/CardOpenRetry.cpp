/*
 * Judges whether a failed open is worth repeating, counts the attempts and computes the pauses;
 * opening and waiting are left to the caller.
 */
#include "CardOpenRetry.h"

#include <algorithm>
#include <cerrno>

namespace CantorHostMachine {

bool CardOpenRetry::Retryable(int error) {
    switch (-error) {
    case EACCES:
    case EPERM:
    case ENOENT:
    case EBUSY:
    case EAGAIN: return true;
    default: return false;
    }
}

bool CardOpenRetry::Attempt() {
    if (fAttempts >= kMaxAttempts) return false;
    ++fAttempts;
    return true;
}

// Attempts 1 to 6 give 50, 100, 200, 400, 800 and 1600 ms; later pauses stay there.
std::optional<std::chrono::milliseconds> CardOpenRetry::NextPause() const {
    if (fAttempts >= kMaxAttempts) return std::nullopt;
    auto pause = kFirstPause;
    for (unsigned i = 1; i < fAttempts && pause < kLongestPause; ++i) pause *= 2;
    return std::min(pause, kLongestPause);
}

}  // namespace CantorHostMachine
