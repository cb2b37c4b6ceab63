// Conversion between one mixer value in the driver's units and the raw value
// of the ALSA control that carries it: through the control's dB scale (its
// TLV, with alsa-lib's dB functions) when it has one, otherwise linearly over
// the range the device table gives.
#pragma once
#include <cstdint>
#include <vector>

#include "DeviceTable.h"
#include "MixerValue.h"

namespace CantorHostMachine {

class ControlScale {
public:
    // `tlv`: the control's TLV words as alsa-lib reads them (empty: none, or
    // one without dB information).
    ControlScale(MixerValue value, long min, long max, std::vector<unsigned> tlv, const ControlSpec &spec);

    bool HasDb() const { return fHasDb; }
    // Nearest raw value, clamped to the control's range. A level below the
    // quietest one the control has gives its lowest value (mute, when the
    // control's scale has one).
    long RawOf(std::int16_t driverValue) const;
    // Nearest driver value, clamped to 16 bits; mute gives the lowest.
    std::int16_t DriverOf(long raw) const;

private:
    long CentiDbOfRaw(long raw) const;  // kMute for mute
    long NearestRaw(long centiDb) const;
    // alsa-lib's dB functions take the words without const; they only read them.
    unsigned *Tlv() const { return const_cast<unsigned *>(fTlv.data()); }

    MixerValue fValue;
    long fMin;
    long fMax;
    std::vector<unsigned> fTlv;
    bool fHasDb = false;
    long fLinearLow;
    long fLinearHigh;
};

}  // namespace CantorHostMachine
