// The pane's texts for mixer values: input gain in whole decibels ("16 dB"),
// output volume and monitor mix in tenths ("-10.0 dB", "+6.0 dB"), from the
// stored value in the driver's units (1/16 dB for the last two). A value
// beyond its slider's range says so ("100 dB (beyond range)").
#pragma once
#include <CoreFoundation/CoreFoundation.h>

// The value in its slider's units (dB).
double MixerValueInDecibels(SInt32 index, SInt32 stored);
// A new string the caller owns.
CFStringRef CreateMixerValueText(SInt32 index, SInt32 stored, Boolean beyondRange);
