// Driver property ids of the Cantor's user client. Mixer values travel as
// signed 16-bit values sign-extended to 32 bits.
#pragma once

enum {
    kPropFirmwareVersion = 1,
    kPropInputGain = 1002,
    kPropOutputVolume = 1003,
    kPropMonitorMix = 1004,
    kPropSampleRate = 1005,
};
