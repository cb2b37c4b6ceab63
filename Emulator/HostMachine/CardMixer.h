// The three mixer values of one Cantor, played over three ALSA controls of
// its sound card (snd_ctl_* of alsa-lib). Controls are found by the names the
// device table gives; a card that lacks one still serves the other two.
//
// A value read back is the value last set (by any client of the machine)
// exactly while the control still holds the raw value that set produced; a
// control's coarser steps thus never make a poller that writes back what it
// reads drift. Once someone else changed the control, its own value is read
// and converted.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "ControlScale.h"
#include "DeviceTable.h"
#include "HostLog.h"

typedef struct _snd_ctl snd_ctl_t;

namespace CantorHostMachine {

class CardMixer {
public:
    // Opens the card's control device by its ALSA name and finds the
    // entry's controls. Answers 0, or the ALSA error (negative errno) of the
    // open, which the caller may retry. Missing or unusable controls are
    // logged and leave that value unavailable.
    static int Open(const std::string &cardName, const DeviceTableEntry &entry, const LogLine &log,
                    std::unique_ptr<CardMixer> &mixer);
    ~CardMixer();
    CardMixer(const CardMixer &) = delete;
    CardMixer &operator=(const CardMixer &) = delete;

    const std::string &CardName() const { return fCardName; }
    bool Has(MixerValue value) const { return fControls[IndexOf(value)] != nullptr; }
    // IOKit results: kIOReturnUnsupported for a value the card lacks,
    // kIOReturnNoDevice once the card went away, other ALSA errors mapped.
    std::int32_t Get(MixerValue value, std::int16_t &driverValue);
    std::int32_t Set(MixerValue value, std::int16_t driverValue);

private:
    struct Control;
    CardMixer(std::string cardName, snd_ctl_t *ctl, LogLine log);
    std::int32_t Failed(Control &control, const char *what, int error);

    std::string fCardName;
    snd_ctl_t *fCtl;
    LogLine fLog;
    std::array<std::unique_ptr<Control>, 3> fControls;
};

}  // namespace CantorHostMachine
