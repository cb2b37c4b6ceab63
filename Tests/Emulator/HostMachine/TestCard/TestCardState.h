// The state of one simulated sound card, in a small file that every process
// opening the card maps: the test card's control plugin (inside the host
// machine, amixer, the tests) reads and writes it, so all of them see the same
// controls and values. Values are written with pwrite, so a watcher's inotify
// sees each change.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TestCard {

inline constexpr std::uint32_t kMagic = 0x31435443;  // "CTC1"
inline constexpr std::size_t kMaxControls = 8;
inline constexpr std::size_t kMaxNameBytes = 43;

struct Control {
    char name[kMaxNameBytes + 1] = {};
    std::int32_t channels = 1;  // 1 or 2
    std::int32_t min = 0;
    std::int32_t max = 0;
    std::int32_t step = 1;
    std::int32_t hasDb = 0;   // a dB scale: dbMin + raw step * dbStep (centi-dB)
    std::int32_t dbMin = 0;
    std::int32_t dbStep = 0;
    std::int32_t mute = 0;    // the lowest value means mute
    std::int32_t values[2] = {};
};

struct Card {
    std::uint32_t magic = kMagic;
    std::uint32_t controlCount = 0;
    std::int32_t refuseOpens = 0;  // opens still to refuse with EACCES (permissions not yet applied)
    std::int32_t gone = 0;         // non-zero: every call answers ENODEV (the card went away)
    std::int32_t failErrno = 0;    // non-zero: value reads and writes answer this error
    Control controls[kMaxControls];
};

// A control description for tests (and the way to make one).
struct ControlSetup {
    std::string name;
    int channels = 1;
    int min = 0;
    int max = 0;
    std::optional<int> dbMinCentiDb;  // none: no dB scale
    int dbStepCentiDb = 0;
    bool mute = false;
    int value = 0;
};
// A control without a dB scale, and one with a dB scale (centi-dB).
ControlSetup PlainControl(std::string name, int min, int max, int channels = 1);
ControlSetup DbControl(std::string name, int min, int max, int dbMinCentiDb, int dbStepCentiDb, bool mute = false,
                       int channels = 1);

// File access, shared by the plugin and the tests. A write holds an
// exclusive lock on the file across its read and its write.
bool ReadCard(int fd, Card &card);
bool WriteCard(int fd, const Card &card);  // whole card (tests)
// Runs `change` on the card under the file lock and writes back what it
// changed; false when the file cannot be read or written.
template <class F>
bool ChangeCard(int fd, F change);
bool LockFile(int fd, bool exclusive);
void UnlockFile(int fd);

// Tests' side: make, change and read a card file at a path.
bool CreateCard(const std::string &path, const std::vector<ControlSetup> &controls);
bool SetCardField(const std::string &path, std::int32_t Card::*field, std::int32_t value);
std::optional<Card> LoadCard(const std::string &path);
// The first channel's value of a named control; none when there is none.
std::optional<int> ControlValue(const std::string &path, const std::string &name);
bool SetControlValue(const std::string &path, const std::string &name, int value);

template <class F>
bool ChangeCard(int fd, F change) {
    if (!LockFile(fd, true)) return false;
    Card card;
    bool ok = ReadCard(fd, card);
    if (ok) {
        change(card);
        ok = WriteCard(fd, card);
    }
    UnlockFile(fd);
    return ok;
}

}  // namespace TestCard
