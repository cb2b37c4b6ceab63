/*
 * Converts mixer values between the driver's 16-bit units and raw ALSA control values, with
 * centi-dB as the step in between both ways. The constructor decides once whether the TLV gives a
 * usable dB range; RawOf and DriverOf branch on that flag, going either through alsa-lib's dB
 * functions or along a straight line between the spec's two ends. Nothing in an object changes
 * after construction.
 */
#include "ControlScale.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace CantorHostMachine {

namespace {

constexpr long kMute = SND_CTL_TLV_DB_GAIN_MUTE;

long CentiDbOfDriver(MixerValue value, std::int16_t driverValue) {
    auto unit = UnitOf(value);
    return std::lround(static_cast<double>(driverValue) * unit.numerator / unit.denominator);
}

std::int16_t DriverOfCentiDb(MixerValue value, double centiDb) {
    auto unit = UnitOf(value);
    double units = std::round(centiDb * unit.denominator / unit.numerator);
    // Clamped before the cast, because converting a double outside the 16-bit range is undefined.
    return static_cast<std::int16_t>(std::clamp(units, -32768.0, 32767.0));
}

}  // namespace

// fMax is raised to at least fMin, since std::clamp is undefined for a reversed range.
ControlScale::ControlScale(MixerValue value, long min, long max, std::vector<unsigned> tlv, const ControlSpec &spec)
    : fValue(value), fMin(min), fMax(std::max(min, max)), fTlv(std::move(tlv)), fLinearLow(spec.linearLowCentiDb),
      fLinearHigh(spec.linearHighCentiDb) {
    long low = 0, high = 0;
    fHasDb = !fTlv.empty() && snd_tlv_get_dB_range(Tlv(), fMin, fMax, &low, &high) == 0 && low <= high;
}

long ControlScale::CentiDbOfRaw(long raw) const {
    long db = kMute;
    if (snd_tlv_convert_to_dB(Tlv(), fMin, fMax, raw, &db) < 0) return kMute;
    return db;
}

long ControlScale::NearestRaw(long centiDb) const {
    long down = fMin, up = fMax;
    if (snd_tlv_convert_from_dB(Tlv(), fMin, fMax, centiDb, &down, -1) < 0) down = fMin;
    if (snd_tlv_convert_from_dB(Tlv(), fMin, fMax, centiDb, &up, 1) < 0) up = fMax;
    down = std::clamp(down, fMin, fMax);
    up = std::clamp(up, fMin, fMax);
    long downDb = CentiDbOfRaw(down), upDb = CentiDbOfRaw(up);
    // Mute is a marker and not a level, so no distance to it can be compared.
    if (downDb == kMute) return up;
    // A tie goes down: for -250 between -300 and -200, 50 < 50 is false.
    return std::labs(upDb - centiDb) < std::labs(centiDb - downDb) ? up : down;
}

long ControlScale::RawOf(std::int16_t driverValue) const {
    long centiDb = CentiDbOfDriver(fValue, driverValue);
    if (!fHasDb) {
        if (fMax == fMin || fLinearHigh <= fLinearLow) return fMin;
        double position = static_cast<double>(centiDb - fLinearLow) / static_cast<double>(fLinearHigh - fLinearLow);
        // With raw 0 to 70 spanning -6400 to 600, a request of -3000 gives 3400 / 7000 * 70 = 34.
        long raw = fMin + std::lround(position * static_cast<double>(fMax - fMin));
        return std::clamp(raw, fMin, fMax);
    }
    if (centiDb >= CentiDbOfRaw(fMax)) return fMax;
    long quietest = fMin;
    // When fMin is mute, the quietest audible step is the next one; a request below that step
    // mutes instead of being rounded up.
    if (CentiDbOfRaw(quietest) == kMute && quietest < fMax) ++quietest;
    if (centiDb < CentiDbOfRaw(quietest)) return fMin;
    return NearestRaw(centiDb);
}

std::int16_t ControlScale::DriverOf(long raw) const {
    raw = std::clamp(raw, fMin, fMax);
    if (!fHasDb) {
        if (fMax == fMin) return DriverOfCentiDb(fValue, static_cast<double>(fLinearLow));
        double position = static_cast<double>(raw - fMin) / static_cast<double>(fMax - fMin);
        return DriverOfCentiDb(fValue, static_cast<double>(fLinearLow) + position * static_cast<double>(fLinearHigh - fLinearLow));
    }
    long db = CentiDbOfRaw(raw);
    if (db == kMute) return std::numeric_limits<std::int16_t>::min();
    return DriverOfCentiDb(fValue, static_cast<double>(db));
}

}  // namespace CantorHostMachine
