// Opening a card's control device again when it was not yet accessible at
// the moment of its udev event (its permissions are still being applied):
// as desktop audio servers do, retry when the device node changes, and
// otherwise after growing pauses, a bounded number of times; never spin.
#pragma once
#include <chrono>
#include <optional>

namespace CantorHostMachine {

class CardOpenRetry {
public:
    static constexpr unsigned kMaxAttempts = 12;  // the first open included
    static constexpr std::chrono::milliseconds kFirstPause{50};
    static constexpr std::chrono::milliseconds kLongestPause{1600};

    // Whether an open that failed with this ALSA error (negative errno) may
    // succeed later: the node not yet there or not yet ours.
    static bool Retryable(int error);

    // Counts an attempt; false once the bound is reached (no more attempts).
    bool Attempt();
    unsigned Attempts() const { return fAttempts; }
    // The pause before the next attempt when nothing else wakes it: 50 ms,
    // doubling up to 1.6 s. None once no attempt is left.
    std::optional<std::chrono::milliseconds> NextPause() const;

private:
    unsigned fAttempts = 0;
};

}  // namespace CantorHostMachine
