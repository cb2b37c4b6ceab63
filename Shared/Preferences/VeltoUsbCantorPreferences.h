// The Cantor's mixer settings: the three values input gain, output volume and
// monitor mix as one PreferenceData record, loaded from and saved to the
// shared settings file of kPrefAppName, and exchanged with the device through
// the mixer user client. A read-only object (the service's) never writes the
// file.
#pragma once
#include <CantorDriverLink.h>

#include "PPreferencesUserClient.h"
#include "PreferenceData.h"
#include "VeltoShDrCantorUsbPreferences.h"
#include "VeltoUsbCantorPrefAppName.h"

// Keys of the mixer values in the settings file.
#define kPrefKeyInputGain "Input Gain"
#define kPrefKeyOutputVolume "Output Volume"
#define kPrefKeyMonitorMix "Monitor Mix"

enum {
    kPrefDefaultInputGain = 16,
    kPrefDefaultOutputVolume = 0,
    kPrefDefaultMonitorMix = -656,
};

// What a load found.
enum VeltoUsbCantorLoadResult {
    kPrefLoadComplete,    // all three values were read
    kPrefLoadNoFile,      // there is no settings file: the values held stand (the defaults on a new object)
    kPrefLoadIncomplete,  // the file was read, but a value is missing or out of range: it keeps what it held
    kPrefLoadUnreadable,  // a file exists but could not be read (locked, damaged, not a regular file, ...)
};

class VeltoUsbCantorPreferences : public VeltoShDrCantorUsbPreferences {
public:
    // A writable object.
    VeltoUsbCantorPreferences *init();
    VeltoUsbCantorPreferences *initWithReadOnlyFlag(Boolean readOnly);

    Boolean IsReadOnly();
    // True when all three values were read from the file. A writable object
    // that finds no input gain first writes its current values.
    Boolean LoadPreferences();
    // The same load, telling what it found; with kPrefLoadUnreadable,
    // *outCause (when given) says why: an errno value, or
    // coreFoundationUnknownErr for a damaged file. All three values come from
    // one read of the file.
    VeltoUsbCantorLoadResult LoadPreferencesWithResult(SInt32 *outCause);
    // True when all three values were written; always false when read-only.
    Boolean SavePreferences();
    // True when a working value differs from the last synchronised record.
    Boolean SettingsHaveChanged();

    // The working value at index 0 to 2, sign-extended; 0 for other indices.
    SInt32 GetVolume(SInt32 index);
    // Stores the value's low 16 bits and sends them to the device as the
    // index's property; the device's answer is not waited on.
    void SetVolume(PPreferencesUserClient *userClient, SInt32 index, SInt32 value);
    // The device's record into the working values; they stay as they were on failure.
    Boolean GetPreferences(PPreferencesUserClient *userClient);
    // The working record to the device, then saved (when writable).
    Boolean SetPreferences(PPreferencesUserClient *userClient);
    Boolean GetProperty(PPreferencesUserClient *userClient, SInt32 propertyId, UInt32 *output);
    Boolean SetProperty(PPreferencesUserClient *userClient, SInt32 propertyId, UInt32 value);

private:
    PreferenceData fPref = {};
    PreferenceData fPrefCopy = {};
    Boolean fIsReadOnly = false;
};
