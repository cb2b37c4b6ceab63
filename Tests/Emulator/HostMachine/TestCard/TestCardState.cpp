/*
 * Stores a simulated card as one fixed-size Card structure at the start of a file and gives tests
 * functions to make, change and inspect it by path. Changes to an existing card go through
 * ChangeCard, which locks the file, reads the whole structure, lets the caller edit it and writes
 * it back. Path-based functions open the file for just one call, while the plugin passes in a
 * descriptor it keeps open.
 */
#include "TestCardState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

namespace TestCard {

// Rejects a short file, a wrong magic and a control count beyond the array, so callers can loop up
// to controlCount without checking it again. It takes no lock itself.
bool ReadCard(int fd, Card &card) {
    return pread(fd, &card, sizeof card, 0) == static_cast<ssize_t>(sizeof card) && card.magic == kMagic &&
           card.controlCount <= kMaxControls;
}

bool WriteCard(int fd, const Card &card) { return pwrite(fd, &card, sizeof card, 0) == static_cast<ssize_t>(sizeof card); }

bool LockFile(int fd, bool exclusive) {
    // A signal can interrupt the wait for the lock; that is no failure, so the wait starts again.
    // flock locks belong to the open file, so two separate opens exclude each other even within
    // one process.
    while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0)
        if (errno != EINTR) return false;
    return true;
}

void UnlockFile(int fd) { flock(fd, LOCK_UN); }

namespace {

class File {
public:
    explicit File(const std::string &path, int flags = O_RDWR) : fFd(open(path.c_str(), flags | O_CLOEXEC, 0644)) {}
    ~File() {
        if (fFd >= 0) close(fFd);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    int fd() const { return fFd; }

private:
    int fFd;
};

Control *Find(Card &card, const std::string &name) {
    for (std::uint32_t i = 0; i < card.controlCount; ++i)
        if (name == card.controls[i].name) return &card.controls[i];
    return nullptr;
}

}  // namespace

ControlSetup PlainControl(std::string name, int min, int max, int channels) {
    ControlSetup setup;
    setup.name = std::move(name);
    setup.min = min;
    setup.max = max;
    setup.channels = channels;
    return setup;
}

ControlSetup DbControl(std::string name, int min, int max, int dbMinCentiDb, int dbStepCentiDb, bool mute, int channels) {
    auto setup = PlainControl(std::move(name), min, max, channels);
    setup.dbMinCentiDb = dbMinCentiDb;
    setup.dbStepCentiDb = dbStepCentiDb;
    setup.mute = mute;
    return setup;
}

// Checks and fills the whole card in memory before opening the file, so a refused setup leaves an
// existing card file untouched.
bool CreateCard(const std::string &path, const std::vector<ControlSetup> &controls) {
    if (controls.size() > kMaxControls) return false;
    Card card;
    card.controlCount = static_cast<std::uint32_t>(controls.size());
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto &setup = controls[i];
        auto &control = card.controls[i];
        // A name of up to 43 bytes leaves the last byte of the zeroed 44-byte field as the
        // terminator, which memcpy does not add.
        if (setup.name.size() > kMaxNameBytes) return false;
        std::memcpy(control.name, setup.name.data(), setup.name.size());
        control.channels = setup.channels;
        control.min = setup.min;
        control.max = setup.max;
        control.hasDb = setup.dbMinCentiDb.has_value();
        control.dbMin = setup.dbMinCentiDb.value_or(0);
        control.dbStep = setup.dbStepCentiDb;
        control.mute = setup.mute;
        control.values[0] = control.values[1] = setup.value;
    }
    File file(path, O_RDWR | O_CREAT | O_TRUNC);
    return file.fd() >= 0 && WriteCard(file.fd(), card);
}

bool SetCardField(const std::string &path, std::int32_t Card::*field, std::int32_t value) {
    File file(path);
    return file.fd() >= 0 && ChangeCard(file.fd(), [&](Card &card) { card.*field = value; });
}

std::optional<Card> LoadCard(const std::string &path) {
    File file(path, O_RDONLY);
    Card card;
    if (file.fd() < 0 || !ReadCard(file.fd(), card)) return std::nullopt;
    return card;
}

std::optional<int> ControlValue(const std::string &path, const std::string &name) {
    auto card = LoadCard(path);
    if (!card) return std::nullopt;
    auto *control = Find(*card, name);
    if (!control) return std::nullopt;
    return control->values[0];
}

// Sets both channels to the value without checking it against the control's range. An unknown name
// gives false, though the unchanged card is still written back.
bool SetControlValue(const std::string &path, const std::string &name, int value) {
    File file(path);
    bool found = false;
    bool ok = file.fd() >= 0 && ChangeCard(file.fd(), [&](Card &card) {
        if (auto *control = Find(card, name)) {
            found = true;
            control->values[0] = control->values[1] = value;
        }
    });
    return ok && found;
}

}  // namespace TestCard
