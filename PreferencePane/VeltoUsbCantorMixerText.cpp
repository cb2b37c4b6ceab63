/*
 * Turns a stored mixer value into decibels and into display text, with index 0 taken as whole
 * decibels and other indexes as sixteenths.
 */
#include "VeltoUsbCantorMixerText.h"

#include <cstdio>
#include <string>

namespace {
const SInt32 kInputGainIndex = 0;
const double kDecibelsPerDriverUnit = 0.0625;
}  // namespace

double MixerValueInDecibels(SInt32 index, SInt32 stored) {
    return index == kInputGainIndex ? stored : stored * kDecibelsPerDriverUnit;
}

CFStringRef CreateMixerValueText(SInt32 index, SInt32 stored, Boolean beyondRange) {
    char number[32];
    double decibels = MixerValueInDecibels(index, stored);
    // Only positive tenths get a sign: 96 at index 1 gives "+6.0", 0 gives "0.0".
    if (index == kInputGainIndex) std::snprintf(number, sizeof number, "%d", static_cast<int>(stored));
    else std::snprintf(number, sizeof number, decibels > 0 ? "+%.1f" : "%.1f", decibels);
    std::string text = std::string(number) + " dB";
    if (beyondRange) text += " (beyond range)";
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}
