/*
 * Holds three 16-bit mixer values in a working record, fPref, and moves them between memory, the
 * settings file and the device. A second record, fPrefCopy, keeps the state of the last load or
 * device exchange, and SettingsHaveChanged compares the two. Saving alone or setting a single
 * volume leaves fPrefCopy as it was. One of the init methods has to run first, because it puts the
 * defaults into both records.
 */
#include "VeltoUsbCantorPreferences.h"

#include "CFPreferences_SharedFileAccess.h"

#include <errno.h>
#include <string.h>

namespace {

// The three values of one load come from one read of the file (one snapshot,
// never a mix of two contents); those of one save share one derivation of the
// file's location. Each save still reads and rewrites the file.
class SharedAccessScope {
public:
    SharedAccessScope() { CFPreferences_BeginSharedAccessScope(); }
    ~SharedAccessScope() { CFPreferences_EndSharedAccessScope(); }
    // A copy would end the same scope a second time when destroyed.
    SharedAccessScope(const SharedAccessScope &) = delete;
    SharedAccessScope &operator=(const SharedAccessScope &) = delete;
};

// The caller owns the string and releases it; both callers check for null first.
CFStringRef CreateDomain() {
    return CFStringCreateWithCString(kCFAllocatorDefault, kPrefAppName, kCFStringEncodingMacRoman);
}

void CopyRecord(PreferenceData *to, const PreferenceData *from) {
    memcpy(to, from, sizeof(PreferenceData));
}

}  // namespace

VeltoUsbCantorPreferences *VeltoUsbCantorPreferences::init() {
    return initWithReadOnlyFlag(false);
}

VeltoUsbCantorPreferences *VeltoUsbCantorPreferences::initWithReadOnlyFlag(Boolean readOnly) {
    fIsReadOnly = readOnly;
    if (!VeltoShDrCantorUsbPreferences::init()) return nullptr;
    fPref.volume[kPrefIndexInputGain] = kPrefDefaultInputGain;
    fPref.volume[kPrefIndexOutputVolume] = kPrefDefaultOutputVolume;
    fPref.volume[kPrefIndexMonitorMix] = kPrefDefaultMonitorMix;
    // With equal records a new object reports no change; the defaults are only in memory at this
    // point.
    CopyRecord(&fPrefCopy, &fPref);
    return this;
}

Boolean VeltoUsbCantorPreferences::IsReadOnly() {
    return fIsReadOnly;
}

Boolean VeltoUsbCantorPreferences::LoadPreferences() {
    return LoadPreferencesWithResult(nullptr) == kPrefLoadComplete;
}

VeltoUsbCantorLoadResult VeltoUsbCantorPreferences::LoadPreferencesWithResult(SInt32 *outCause) {
    SharedAccessScope scope;
    Boolean result = false;
    // If no domain string can be made, this start value makes the result kPrefLoadUnreadable
    // instead of kPrefLoadIncomplete.
    SInt32 status = coreFoundationUnknownErr;
    CFStringRef domain = CreateDomain();
    if (domain != nullptr) {
        // The signed values pass through the unsigned calls with their bits unchanged: -656 is
        // handled as 64880.
        UInt16 *volume = reinterpret_cast<UInt16 *>(fPref.volume);
        Boolean haveInputGain = LoadUInt16(domain, kPrefKeyInputGain, &volume[kPrefIndexInputGain]);
        status = LastReadStatus();
        // A new or damaged file gets the values held now (the defaults on a new
        // object); a busy one is left alone, or those would replace the stored ones.
        if (!haveInputGain && status != EWOULDBLOCK) {
            // This writes all three values, not just the missing gain. On a read-only object it
            // returns false at once, so the second load meets the same file and an absent one
            // still ends as kPrefLoadNoFile.
            SavePreferences();
            haveInputGain = LoadUInt16(domain, kPrefKeyInputGain, &volume[kPrefIndexInputGain]);
            status = LastReadStatus();
        }
        // A missing monitor mix also skips the output volume, so both keep what they held. The
        // status stays that of the input gain load: with only the mix missing it is 0, which gives
        // kPrefLoadIncomplete.
        if (haveInputGain && LoadUInt16(domain, kPrefKeyMonitorMix, &volume[kPrefIndexMonitorMix])) {
            result = LoadUInt16(domain, kPrefKeyOutputVolume, &volume[kPrefIndexOutputVolume]);
        }
        CFRelease(domain);
    }
    CopyRecord(&fPrefCopy, &fPref);
    if (outCause != nullptr) *outCause = status;
    if (result) return kPrefLoadComplete;
    if (status == 0) return kPrefLoadIncomplete;
    return status == ENOENT ? kPrefLoadNoFile : kPrefLoadUnreadable;
}

Boolean VeltoUsbCantorPreferences::SavePreferences() {
    if (fIsReadOnly) return false;
    CFStringRef domain = CreateDomain();
    if (domain == nullptr) return false;
    SharedAccessScope scope;
    const UInt16 *volume = reinterpret_cast<const UInt16 *>(fPref.volume);
    // The chain stops at the first failure, so false can still mean that earlier values were
    // written.
    Boolean result = SaveUInt16(domain, kPrefKeyInputGain, volume[kPrefIndexInputGain]) &&
                     SaveUInt16(domain, kPrefKeyMonitorMix, volume[kPrefIndexMonitorMix]) &&
                     SaveUInt16(domain, kPrefKeyOutputVolume, volume[kPrefIndexOutputVolume]);
    CFRelease(domain);
    return result;
}

Boolean VeltoUsbCantorPreferences::SettingsHaveChanged() {
    for (int index = 0; index < kPrefVolumeCount; index++) {
        // Values are compared, not edits: 16 changed to 20 and back to 16 counts as unchanged.
        if (fPref.volume[index] != fPrefCopy.volume[index]) return true;
    }
    return false;
}

SInt32 VeltoUsbCantorPreferences::GetVolume(SInt32 index) {
    if (index < 0 || index >= kPrefVolumeCount) return 0;
    return fPref.volume[index];
}

void VeltoUsbCantorPreferences::SetVolume(PPreferencesUserClient *userClient, SInt32 index, SInt32 value) {
    SInt32 propertyId;
    switch (index) {
        case kPrefIndexInputGain: propertyId = kPropInputGain; break;
        case kPrefIndexOutputVolume: propertyId = kPropOutputVolume; break;
        case kPrefIndexMonitorMix: propertyId = kPropMonitorMix; break;
        // Leaving here keeps an unknown index away from the array write below.
        default: return;
    }
    // Only the low 16 bits count: 40000 becomes -25536, and 130416 becomes -656, which is sent
    // sign-extended as 0xFFFFFD70.
    fPref.volume[index] = (SInt16)(UInt16)((UInt32)value & 0xFFFFu);
    // The stored value stays even when the device refuses it.
    SetProperty(userClient, propertyId, (UInt32)(SInt32)fPref.volume[index]);
}

Boolean VeltoUsbCantorPreferences::GetPreferences(PPreferencesUserClient *userClient) {
    if (userClient == nullptr) return false;
    PreferenceData kept;
    CopyRecord(&kept, &fPref);
    if (userClient->GetPreferenceData(&fPref) != 0) {
        // A failed or partial read never changes the working values.
        CopyRecord(&fPref, &kept);
        return false;
    }
    // The file is not written here, so values read from the device count as unchanged although
    // they may differ from the stored ones.
    CopyRecord(&fPrefCopy, &fPref);
    return true;
}

Boolean VeltoUsbCantorPreferences::SetPreferences(PPreferencesUserClient *userClient) {
    Boolean taken = userClient != nullptr && userClient->SetPreferenceData(&fPref) == 0;
    // Saving does not depend on the device's answer, and its own result is not returned: the
    // return value speaks for the device only.
    SavePreferences();
    CopyRecord(&fPrefCopy, &fPref);
    return taken;
}

Boolean VeltoUsbCantorPreferences::GetProperty(PPreferencesUserClient *userClient, SInt32 propertyId, UInt32 *output) {
    if (userClient == nullptr || output == nullptr) return false;
    return userClient->GetProperty((UInt32)propertyId, output) == 0;
}

// Works on the device alone; the working record changes only when the caller does that, as
// SetVolume does.
Boolean VeltoUsbCantorPreferences::SetProperty(PPreferencesUserClient *userClient, SInt32 propertyId, UInt32 value) {
    if (userClient == nullptr) return false;
    return userClient->SetProperty((UInt32)propertyId, value) == 0;
}
