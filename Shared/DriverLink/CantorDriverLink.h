// The Cantor's driver as the system code meets it: the registry names and
// ids it is found by, its user-client method selectors and its property ids.
// (The emulated machine keeps the same values in its own protocol header.)
#pragma once

// The class of the driver's user-client service below a Cantor's USB entry.
inline constexpr char kCantorUserClientClass[] = "VeltoUsbCantorUserClientDevice";

// The USB ids of a Cantor.
enum { kCantorVendorId = 0xE4A2, kCantorProductId = 0x3C17 };

// Selectors of the user client's methods.
enum {
    kUcSelectorOpen = 0,
    kUcSelectorClose = 1,
    kUcSelectorGetProperty = 2,
    kUcSelectorSetProperty = 3,
    kUcSelectorSetData = 3,
    kUcSelectorGetData = 4,
    kUcSelectorSendMessage = 6,
    // The whole mixer record.
    kUcSelectorGetPreferenceData = 1001,
    kUcSelectorSetPreferenceData = 1002,
};

// The user-client type connections are opened with, and the data queue's
// notification and memory types.
enum { kUcConnectionType = 0, kUcDataQueueNotificationType = 1, kUcDataQueueMemoryType = 0 };

// Property ids of GetProperty and SetProperty. Mixer values travel as signed
// 16-bit values sign-extended to 32 bits.
enum {
    kPropFirmwareVersion = 1,
    kPropInputGain = 1002,
    kPropOutputVolume = 1003,
    kPropMonitorMix = 1004,
    kPropSampleRate = 1005,
};
