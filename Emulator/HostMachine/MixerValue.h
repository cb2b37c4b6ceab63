// The driver's three mixer values as the host machine plays them over a
// card's ALSA controls: which property each is, and the unit it travels in.
#pragma once
#include <array>
#include <cstdint>

namespace CantorHostMachine {

enum class MixerValue { InputGain = 0, OutputVolume = 1, MonitorMix = 2 };

inline constexpr std::array<MixerValue, 3> kMixerValues = {MixerValue::InputGain, MixerValue::OutputVolume,
                                                          MixerValue::MonitorMix};

// The driver's units: input gain in whole dB, the two others in 1/16 dB;
// one unit is numerator/denominator centi-dB (ALSA's dB unit).
struct CentiDbPerUnit {
    long numerator;
    long denominator;
};
inline constexpr CentiDbPerUnit UnitOf(MixerValue value) {
    return value == MixerValue::InputGain ? CentiDbPerUnit{100, 1} : CentiDbPerUnit{100, 16};
}

// The table key and the words of log lines.
inline constexpr const char *KeyOf(MixerValue value) {
    switch (value) {
    case MixerValue::InputGain: return "input-gain";
    case MixerValue::OutputVolume: return "output-volume";
    case MixerValue::MonitorMix: return "monitor-mix";
    }
    return "";
}

inline constexpr std::size_t IndexOf(MixerValue value) { return static_cast<std::size_t>(value); }

}  // namespace CantorHostMachine
