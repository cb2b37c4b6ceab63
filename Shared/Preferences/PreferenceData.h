// The mixer record: what the settings file keeps and what the driver exchanges
// as one block of 6 bytes in host byte order.
#pragma once
#include <MacTypes.h>
#include <stddef.h>

enum {
    kPrefIndexInputGain = 0,
    kPrefIndexOutputVolume = 1,
    kPrefIndexMonitorMix = 2,
    kPrefVolumeCount = 3,
};

struct PreferenceData {
    SInt16 volume[kPrefVolumeCount];
};

static_assert(sizeof(PreferenceData) == 6, "the driver exchanges the mixer record as 6 bytes");
static_assert(offsetof(PreferenceData, volume) == 0, "the mixer record has no header");
