/*
 * Runs the settings pane for the Cantor: it keeps a connection to the driver, shows status and
 * versions, and ties three sliders to the driver and the saved preferences. mainViewDidLoad finds
 * the rows, connects and starts two timers. The slow one renews the connection and the status
 * legend; the fast one looks for mixer values that changed in the driver. fPreferences holds the
 * stored values that both slider actions and the fast timer compare, change and save, and
 * ShowMixerValue puts them into words. dealloc disconnects, saves once more and stops the timers.
 */
#include "VeltoUsbCantorPreferencePane.h"

#include <Carbon/Files.h>
#include <IOKit/IOKitLib.h>

#include <cstdarg>
#include <cstring>

#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedFileAccess.h"
#include "VeltoNSWebLink.h"
#include "VeltoUsbCantorConfigurableDevice.h"
#include "VeltoUsbCantorMixerText.h"
#include "VeltoUsbCantorSavedValues.h"
#include "VeltoUsbCantorSlider.h"

const char kDriverKextPath[] = "/System/Library/Extensions/VeltoCantorUSB.kext";

namespace {

const double kPingInterval = 5.0;
const double kUpdateControlsInterval = 0.1;
const float kSliderUnit = 0.0625f;  // output volume and monitor mix: 1/16 of a slider unit per driver unit
const float kDriverUnitsPerSliderUnit = 16.0f;
// Waits for the settings file's lock: another pane's save holds it for far
// less than a tick.
const UInt32 kFileLockWaitTicks = 2;
const ResType kVersionResourceType = static_cast<ResType>('v') << 24 | static_cast<ResType>('e') << 16 | static_cast<ResType>('r') << 8 | 's';

// True when the streaming text is a format with exactly one floating-point
// conversion, so a damaged strings table cannot make it read arguments that
// are not there.
bool IsRateFormat(CFStringRef format) {
    // Walks the text one conversion at a time. "%.1f kHz" has one floating-point conversion and
    // passes; "100%%" has none, and "%@", "%*f" or a lone "%" at the end are refused at once.
    std::string text = AppKitQt::ToUTF8(format);
    int conversions = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < text.size() && (std::strchr("0123456789.-+ #", text[j]) != nullptr)) ++j;
        if (j < text.size() && text[j] == 'l') ++j;  // "%lf" takes a double too; "%Lf" would not
        if (j >= text.size() || std::strchr("fFgGeE", text[j]) == nullptr) return false;
        ++conversions;
        i = j;
    }
    return conversions == 1;
}

// Returns 0 with found false when the property is missing or is no number. A real 0 looks the same
// by value, so callers must look at found too.
SInt32 NumberProperty(io_object_t entry, CFStringRef key, Boolean *found) {
    SInt32 value = 0;
    *found = false;
    CFTypeRef property = IORegistryEntryCreateCFProperty(entry, key, kCFAllocatorDefault, 0);
    if (property == nullptr) return 0;
    if (CFGetTypeID(property) == CFNumberGetTypeID())
        *found = CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt32Type, &value);
    CFRelease(property);
    return value;
}

bool IsCantor(io_object_t device) {
    Boolean found = false;
    if (NumberProperty(device, CFSTR("idProduct"), &found) != kCantorProductId || !found) return false;
    return NumberProperty(device, CFSTR("idVendor"), &found) == kCantorVendorId && found;
}

// The Cantor (a USB device entry) above a registry entry, or 0; the caller
// owns it. The entry's own reference is left alone.
io_object_t CantorAbove(io_registry_entry_t entry) {
    // This extra reference lets the loop release whatever entry it stands on, the first one
    // included, without touching the caller's.
    IOObjectRetain(entry);
    io_registry_entry_t current = entry;
    for (int depth = 0; current != IO_OBJECT_NULL && depth < 64; ++depth) {
        // The match is returned with its reference still held, which is the one the caller must
        // release.
        if (IOObjectConformsTo(current, kProviderClass) && IsCantor(current)) return current;
        io_registry_entry_t parent = IO_OBJECT_NULL;
        kern_return_t kr = IORegistryEntryGetParentEntry(current, "IOService", &parent);
        // Released only after its parent has been fetched, since the lookup needs the child.
        IOObjectRelease(current);
        current = kr == KERN_SUCCESS ? parent : IO_OBJECT_NULL;
    }
    // Reached with a live entry only when the 64-step limit stopped the climb; that entry's
    // reference is given back here.
    if (current != IO_OBJECT_NULL) IOObjectRelease(current);
    return IO_OBJECT_NULL;
}

}  // namespace

VeltoUsbCantorPreferencePane *VeltoUsbCantorPreferencePane::initWithBundle(NSBundle *bundle) {
    // These start as null because dealloc tests them, and a failed start further down releases the
    // object before they are filled.
    fTimerPingDevice = nullptr;
    fTimerUpdateControls = nullptr;
    fFirmwareVersion = nullptr;
    fDriverNotInstalled = fDriverNotConnected = fDriverConnected = fDriverStreaming = nullptr;
    // 0 is none of the states 1 to 4, so the first DriverStatusChanged reports a change and the
    // legend gets its first text.
    fDriverStatus = 0;
    if (NSPreferencePane::initWithBundle(bundle) == nullptr) return nullptr;

    // The pane works on the thread that draws it: a lock that another account
    // keeps on the shared file must not freeze it. Such a save fails; the next
    // change, and the save when the pane goes away, write all three values.
    CFPreferences_SetFileLockWaitTicks(kFileLockWaitTicks);
    fPreferences = NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(false);
    if (fPreferences == nullptr) {
        release();
        return nullptr;
    }
    TakeGoodSavedValues(fPreferences);
    fPreferences->LoadPreferences();  // the built-in defaults stand where the file has no value

    fUserClient = NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(fPreferences);
    if (fUserClient == nullptr) {
        release();
        return nullptr;
    }
    fIsConnectedToUserClient = false;
    fBundle = static_cast<NSBundle *>(bundle->retain());

    fDriverNotInstalled = HoldLocalized("DriverNotInstalledStatus");
    fDriverNotConnected = HoldLocalized("DriverNotConnectedStatus");
    fDriverConnected = HoldLocalized("DriverConnectedStatus");
    fDriverStreaming = HoldLocalized("DriverStreamingStatus");

    FSRef kextRef;
    // Looked up once. DriverStatusChanged uses it only while there is no connection, to choose
    // between "not installed" and "not connected", so a driver that answers is shown as connected
    // whatever this says.
    fDriverKextNotFound = FSPathMakeRef(reinterpret_cast<const UInt8 *>(kDriverKextPath), &kextRef, nullptr) != noErr;
    return this;
}

// Needs fBundle to be set. The text is retained because it is kept in a field until dealloc
// releases it; a null result is kept as null.
CFStringRef VeltoUsbCantorPreferencePane::HoldLocalized(const char *key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingASCII);
    CFStringRef text = fBundle->localizedStringForKey(k, nullptr, nullptr);
    if (text) CFRetain(text);
    CFRelease(k);
    return text;
}

std::vector<NSOutlet> VeltoUsbCantorPreferencePane::nibOutlets() {
    return {NS_OUTLET(mInputGainSlider, NSSlider),  NS_OUTLET(mMonitorMixSlider, NSSlider), NS_OUTLET(mOutputVolumeSlider, NSSlider),
            NS_OUTLET(mStatusLegend, NSTextField), NS_OUTLET(mTabView, NSTabView),          NS_OUTLET(mVersions, NSTextField),
            NS_OUTLET(mWebText, NSScrollView)};
}

std::vector<NSActionBinding> VeltoUsbCantorPreferencePane::nibActions() {
    // The strings, colon included, are the names by which an interface file reaches these methods,
    // so both have to change together.
    return {{"onInputGainSlider:", SEL(&VeltoUsbCantorPreferencePane::onInputGainSlider)},
            {"onOutputVolumeSlider:", SEL(&VeltoUsbCantorPreferencePane::onOutputVolumeSlider)},
            {"onMonitorMixSlider:", SEL(&VeltoUsbCantorPreferencePane::onMonitorMixSlider)}};
}

void VeltoUsbCantorPreferencePane::mainViewDidLoad() {
    // Comes first because connecting and setting the sliders both call ShowMixerValue, which does
    // nothing for a row whose slider has not been found yet.
    FindMixerRows();
    if (mStatusLegend) mStatusLegend->setAccessibilityRole(NSAccessibilityStatusRole);
    // Found by name and class (these classes have no meta-object of their own).
    fLinkProblem = dynamic_cast<NSTextField *>(mainView()->findChild<QWidget *>(QStringLiteral("mLinkProblem")));
    if (fLinkProblem) fLinkProblem->setAccessibilityRole(NSAccessibilityStatusRole);
    for (QWidget *widget : mainView()->findChildren<QWidget *>())
        if (auto *link = dynamic_cast<VeltoNSWebLink *>(widget))
            link->setOpenResultHandler([this](CFStringRef address, bool opened) { ShowLinkProblem(opened ? nullptr : address); });
    ConnectToUserClient();
    // A successful connection has already done this. The call matters when there is no device: the
    // sliders then show the saved values.
    SetControlsInitialSelectionStates();
    fTimerPingDevice = static_cast<NSTimer *>(
        NSTimer::scheduledTimerWithTimeInterval(kPingInterval, this, SEL(&VeltoUsbCantorPreferencePane::MaintainConnectionToDevice),
                                                nullptr, true)
            ->retain());
    fTimerUpdateControls = static_cast<NSTimer *>(
        NSTimer::scheduledTimerWithTimeInterval(kUpdateControlsInterval, this, SEL(&VeltoUsbCantorPreferencePane::TimerUpdateControls),
                                                nullptr, true)
            ->retain());
    // Fills the legend and enables or disables the controls now, rather than at the first tick
    // five seconds later.
    MaintainConnectionToDevice();
}

void VeltoUsbCantorPreferencePane::willSelect() { setUpWidgets(); }

void VeltoUsbCantorPreferencePane::dealloc() {
    // The client goes first because it was made with fPreferences, which must outlive it. The
    // preferences are saved before their release, which also gives a save that failed earlier
    // another chance.
    if (fUserClient) {
        if (fIsConnectedToUserClient) {
            fUserClient->Disconnect();
            fIsConnectedToUserClient = false;
        }
        fUserClient->release();
        fUserClient = nullptr;
    }
    if (fPreferences) {
        fPreferences->SavePreferences();
        fPreferences->release();
        fPreferences = nullptr;
    }
    // A scheduled timer is also held by its run loop, so releasing it alone would leave it firing
    // at a pane that is gone; invalidate takes it off the loop.
    for (NSTimer **timer : {&fTimerPingDevice, &fTimerUpdateControls}) {
        if (*timer) {
            (*timer)->invalidate();
            (*timer)->release();
            *timer = nullptr;
        }
    }
    for (CFStringRef *text : {&fFirmwareVersion, &fDriverNotInstalled, &fDriverNotConnected, &fDriverConnected, &fDriverStreaming}) {
        if (*text) CFRelease(*text);
        *text = nullptr;
    }
    if (fBundle) fBundle->release();
    fBundle = nullptr;
    NSPreferencePane::dealloc();
}

// ---- Connection upkeep

Boolean VeltoUsbCantorPreferencePane::ConnectToUserClient() {
    // An existing connection is kept as it is, so this can be called at every tick. The versions
    // and preferences are read only when a connection is newly made.
    if (fIsConnectedToUserClient) return true;
    if (fUserClient == nullptr) return false;
    if (fUserClient->Connect(kCantorUserClientClass, nullptr) == kIOReturnSuccess) {
        // Set before the version lookup, because DetermineVersionNumbers and
        // GetDeviceRegistryObject both test this flag to decide whether they may use the
        // connection.
        fIsConnectedToUserClient = true;
        DetermineVersionNumbers();
        fPreferences->GetPreferences(fUserClient);
        SetControlsInitialSelectionStates();
    } else {
        fIsConnectedToUserClient = false;
    }
    return fIsConnectedToUserClient;
}

// Does its work only when DriverStatusChanged reports something new, so an unchanged state costs
// no redraw. The states are 1 for no driver installed, 2 for not connected, 3 for connected and 4
// for streaming; the controls are enabled only in the last two.
void VeltoUsbCantorPreferencePane::MaintainConnectionToDevice() {
    if (!DriverStatusChanged()) return;
    if (mStatusLegend == nullptr) return;
    switch (fDriverStatus) {
        case 1:
            mStatusLegend->setStringValue(fDriverNotInstalled);
            disableControls();
            break;
        case 2:
            mStatusLegend->setStringValue(fDriverNotConnected);
            disableControls();
            break;
        case 3:
            mStatusLegend->setStringValue(fDriverConnected);
            enableControls();
            break;
        case 4: {
            // A rate of 44100 becomes 44.1, and the fallback format shows it as "44.1 kHz"; 48000
            // shows as "48 kHz".
            float kHz = static_cast<float>(fDriverSampleRate) / 1000.0f;
            // The localized text is used as a format only when it takes exactly the one double
            // passed below.
            CFStringRef format = fDriverStreaming && IsRateFormat(fDriverStreaming) ? fDriverStreaming : CFSTR("%g kHz");
            CFStringRef text = CreateStringByFormat(format, static_cast<double>(kHz));
            mStatusLegend->setStringValue(text);
            if (text) CFRelease(text);
            enableControls();
            break;
        }
        default:
            break;
    }
    mStatusLegend->setNeedsDisplay(true);
}

// The first Cantor, as the connection sees it: the device above the
// user-client service this pane is connected to, or else above the first
// user-client service of the driver's class (the one Connect:: would open),
// so that versions and sliders speak of the same Cantor when several are
// plugged in. Without any user-client service, the first Cantor among the
// USB devices, product id tested before vendor id.
VeltoShDrCantorUsbDeviceEntry *VeltoUsbCantorPreferencePane::GetDeviceRegistryObject() {
    mach_port_t masterPort = MACH_PORT_NULL;
    if (IOMasterPort(MACH_PORT_NULL, &masterPort) != KERN_SUCCESS) return nullptr;
    io_object_t device = IO_OBJECT_NULL;

    io_service_t service = IO_OBJECT_NULL;
    if (fUserClient && fIsConnectedToUserClient && fUserClient->GetConnection() != IO_OBJECT_NULL)
        IOConnectGetService(fUserClient->GetConnection(), &service);
    if (service == IO_OBJECT_NULL) {
        io_iterator_t services = IO_OBJECT_NULL;
        // IOServiceGetMatchingServices uses up the reference to the matching dictionary, so it is
        // not released here or in the search below.
        CFMutableDictionaryRef matching = IOServiceMatching(kCantorUserClientClass);
        if (matching && IOServiceGetMatchingServices(masterPort, matching, &services) == KERN_SUCCESS) {
            service = IOIteratorNext(services);
            IOObjectRelease(services);
        }
    }
    if (service != IO_OBJECT_NULL) {
        // The device comes back with its own reference, so the service can be released right
        // after.
        device = CantorAbove(service);
        IOObjectRelease(service);
    }

    if (device == IO_OBJECT_NULL) {
        io_iterator_t devices = IO_OBJECT_NULL;
        CFMutableDictionaryRef matching = IOServiceMatching(kProviderClass);
        if (matching == nullptr || IOServiceGetMatchingServices(masterPort, matching, &devices) != KERN_SUCCESS) {
            // The port must be given back on this early way out too, as at the normal end.
            mach_port_deallocate(mach_task_self(), masterPort);
            return nullptr;
        }
        while (io_object_t candidate = IOIteratorNext(devices)) {
            if (IsCantor(candidate)) {
                // Leaving the loop here keeps the candidate's reference, now held in device;
                // candidates that do not match are released as they are passed.
                device = candidate;
                break;
            }
            IOObjectRelease(candidate);
        }
        IOObjectRelease(devices);
    }
    mach_port_deallocate(mach_task_self(), masterPort);
    if (device == IO_OBJECT_NULL) return nullptr;
    return NSAlloc<VeltoShDrCantorUsbDeviceEntry>()->initWithRegistryObject(device);
}

// ---- Mixer controls

void VeltoUsbCantorPreferencePane::SetControlsInitialSelectionStates() {
    if (mOutputVolumeSlider) SetSliderValue(mOutputVolumeSlider, fPreferences->GetVolume(1));
    if (mMonitorMixSlider) SetSliderValue(mMonitorMixSlider, fPreferences->GetVolume(2));
    // Index 0 is stored in whole decibels and goes to the slider unscaled, unlike the other two.
    if (mInputGainSlider) mInputGainSlider->setIntValue(fPreferences->GetVolume(0));
    for (SInt32 index = 0; index < kPrefVolumeCount; ++index) ShowMixerValue(index);
}

// For the two volumes kept in sixteenths: a stored -160 puts the slider at -10.0. The factor is a
// power of two, so SliderChanged gets the same whole number back from an unchanged position.
void VeltoUsbCantorPreferencePane::SetSliderValue(NSSlider *slider, SInt32 value) {
    slider->setFloatValue(static_cast<float>(value) * kSliderUnit);
}

// The cast drops the fraction towards zero: a slider at -10.03 gives -160.48, stored as -160. The
// value is set and saved before ShowMixerValue, which reads it back from fPreferences.
void VeltoUsbCantorPreferencePane::SliderChanged(NSSlider *slider, SInt32 index) {
    auto value = static_cast<SInt32>(slider->floatValue() * kDriverUnitsPerSliderUnit);
    fPreferences->SetVolume(fUserClient, index, value);
    fPreferences->SavePreferences();
    ShowMixerValue(index);
}

void VeltoUsbCantorPreferencePane::onInputGainSlider(NSObject *sender) {
    auto *slider = dynamic_cast<NSSlider *>(sender);
    if (slider == nullptr) return;
    // Whole decibels with the fraction dropped, so 16.7 is stored as 16; going through
    // SliderChanged would store it sixteen times too large.
    fPreferences->SetVolume(fUserClient, 0, static_cast<SInt32>(slider->floatValue()));
    fPreferences->SavePreferences();
    ShowMixerValue(0);
}

void VeltoUsbCantorPreferencePane::onOutputVolumeSlider(NSObject *sender) {
    if (auto *slider = dynamic_cast<NSSlider *>(sender)) SliderChanged(slider, 1);
}

void VeltoUsbCantorPreferencePane::onMonitorMixSlider(NSObject *sender) {
    if (auto *slider = dynamic_cast<NSSlider *>(sender)) SliderChanged(slider, 2);
}

// Runs ten times a second to pick up values changed in the driver by something other than these
// sliders. Comparing with the stored value first means that the settings file is written only when
// there is a difference.
void VeltoUsbCantorPreferencePane::TimerUpdateControls() {
    if (mOutputVolumeSlider) TimerUpdateVolumeControl(kPropOutputVolume, 1, mOutputVolumeSlider);
    if (mMonitorMixSlider) TimerUpdateVolumeControl(kPropMonitorMix, 2, mMonitorMixSlider);
    SInt32 stored = fPreferences->GetVolume(0);
    UInt32 driverValue = 0;
    // The property arrives unsigned but stands for a signed number: 0xFFFFFF60 is -160. Both sides
    // must be compared as signed values. When the property cannot be read, nothing changes.
    if (fPreferences->GetProperty(fUserClient, kPropInputGain, &driverValue) && static_cast<SInt32>(driverValue) != stored) {
        if (mInputGainSlider) mInputGainSlider->setIntValue(static_cast<SInt32>(driverValue));
        fPreferences->SetVolume(fUserClient, 0, static_cast<SInt32>(driverValue));
        fPreferences->SavePreferences();
        ShowMixerValue(0);
    }
}

void VeltoUsbCantorPreferencePane::TimerUpdateVolumeControl(UInt16 propertyId, UInt16 index, NSSlider *slider) {
    SInt32 stored = fPreferences->GetVolume(index);
    UInt32 driverValue = 0;
    if (!fPreferences->GetProperty(fUserClient, propertyId, &driverValue)) return;
    if (static_cast<SInt32>(driverValue) == stored) return;
    // The slider has to move first, because SliderChanged takes the new value from it. A driver
    // value of 96 becomes 6.0 here and 96 again there.
    slider->setFloatValue(static_cast<float>(static_cast<SInt32>(driverValue)) * kSliderUnit);
    SliderChanged(slider, index);
}

void VeltoUsbCantorPreferencePane::enableControls() {
    for (NSSlider *slider : {mInputGainSlider, mMonitorMixSlider, mOutputVolumeSlider})
        if (slider) slider->setEnabled(true);
    SetMixerRowsEnabled(true);
}

void VeltoUsbCantorPreferencePane::disableControls() {
    for (NSSlider *slider : {mInputGainSlider, mMonitorMixSlider, mOutputVolumeSlider})
        if (slider) slider->setEnabled(false);
    SetMixerRowsEnabled(false);
}

void VeltoUsbCantorPreferencePane::SetMixerRowsEnabled(bool enabled) {
    // Relies on FindMixerRows having filled the companions; before that there is nothing to enable
    // or disable.
    for (const MixerRow &row : fMixerRows)
        for (QWidget *companion : row.companions) companion->setEnabled(enabled);
}

void VeltoUsbCantorPreferencePane::FindMixerRows() {
    // The order is that of the stored volumes: 0 input gain, 1 output volume, 2 monitor mix. It
    // differs from the order used for enabling the sliders, where it does not matter.
    NSSlider *sliders[kPrefVolumeCount] = {mInputGainSlider, mOutputVolumeSlider, mMonitorMixSlider};
    for (SInt32 index = 0; index < kPrefVolumeCount; ++index) {
        MixerRow &row = fMixerRows[index];
        // Starts from an empty row, so a second call does not add the same companions twice.
        row = MixerRow{};
        row.slider = sliders[index];
        if (row.slider == nullptr) continue;
        QString name = row.slider->objectName();
        row.readout = dynamic_cast<NSTextField *>(mainView()->findChild<QWidget *>(name + QStringLiteral("Readout")));
        // Companions are found by the slider's object name plus a suffix, so renaming a slider in
        // the interface means renaming these as well. One that is missing is left out. The readout
        // is in this list too, so it is greyed together with its slider.
        for (const char *suffix : {"Label", "Min", "Max", "Readout"})
            if (auto *companion = mainView()->findChild<QWidget *>(name + QLatin1String(suffix))) row.companions.push_back(companion);
    }
}

// A value the slider cannot show (the device or the file holds more than
// its range) is shown as it is, marked, while the slider stops at its end.
void VeltoUsbCantorPreferencePane::ShowMixerValue(SInt32 index) {
    if (index < 0 || index >= kPrefVolumeCount || fMixerRows[index].slider == nullptr) return;
    const MixerRow &row = fMixerRows[index];
    SInt32 stored = fPreferences->GetVolume(index);
    double decibels = MixerValueInDecibels(index, stored);
    // Compared in decibels, the slider's own unit: with a slider ending at 10, a stored 176 at
    // index 1 is 11.0 and lies beyond it.
    Boolean beyond = decibels < row.slider->minValue() || decibels > row.slider->maxValue();
    CFStringRef text = CreateMixerValueText(index, stored, beyond);
    if (text == nullptr) return;
    // Unchanged text is not set again. The colour can safely depend on the same test, because the
    // text itself says when the value is beyond the range, so the two change together.
    if (row.readout && !CFEqual(row.readout->stringValue(), text)) {
        row.readout->setStringValue(text);
        row.readout->setTextColor(beyond ? NSColor::colorWithCalibratedRed(0.75, 0.3, 0.0, 1.0) : nullptr);
    }
    row.slider->setAccessibilityValueDescription(text);
    CFStringRef name = AppKitQt::CreateCFString(row.slider->accessibleName());
    CFStringRef tip = name ? CreateStringByFormat(CFSTR("%@: %@. Control-click resets it to 0."), name, text) : nullptr;
    if (tip) row.slider->setToolTip(tip);
    // The name and tip can be null when they could not be made, hence the test before each
    // release.
    for (CFStringRef owned : {name, tip, text})
        if (owned) CFRelease(owned);
}

// Null: the last address opened, nothing to say.
void VeltoUsbCantorPreferencePane::ShowLinkProblem(CFStringRef address) {
    if (fLinkProblem == nullptr) return;
    CFStringRef text = address ? CreateStringByFormat(CFSTR("No web browser could open %@."), address) : nullptr;
    // An empty string clears an earlier message after an address has opened.
    fLinkProblem->setStringValue(text ? text : CFSTR(""));
    if (text) CFRelease(text);
}

// ---- Status and versions

Boolean VeltoUsbCantorPreferencePane::DriverStatusChanged() {
    // Tries to connect if needed, then reads the sample rate as a sign of life: a nonzero rate
    // means streaming, 0 means connected but idle. A true result also stores the new state, so the
    // same change is reported once.
    UInt32 rate = 0;
    SInt32 status;
    if (ConnectToUserClient()) {
        if (fUserClient->GetProperty(kPropSampleRate, &rate) != kIOReturnSuccess) {
            // A failed read counts as a lost device. Clearing the flag makes the next call connect
            // again, which also rereads the versions and preferences.
            fIsConnectedToUserClient = false;
            status = 2;
        } else {
            status = rate != 0 ? 4 : 3;
        }
    } else {
        status = fDriverKextNotFound ? 1 : 2;
    }
    if (status != fDriverStatus) {
        fDriverStatus = status;
        // The rate is kept with the state because the legend is written from fDriverSampleRate.
        fDriverSampleRate = rate;
        return true;
    }
    // Going from 44100 to 48000 leaves the state at 4, yet the legend shows the rate and has to be
    // written again.
    if (status == 4 && rate != fDriverSampleRate) {
        fDriverSampleRate = rate;
        return true;
    }
    return false;
}

// Asks the driver first. If the read fails or gives 0, the version is taken from the device's
// registry entry instead. The text is rebuilt at the end in either case, with a placeholder for
// what is still unknown.
void VeltoUsbCantorPreferencePane::DetermineVersionNumbers() {
    bool done = false;
    if (fIsConnectedToUserClient) {
        UInt32 version = 0;
        if (fUserClient->GetProperty(kPropFirmwareVersion, &version) == kIOReturnSuccess) {
            SetFirmwareVersion(version);
            done = version != 0;
        }
    }
    if (!done) {
        if (VeltoShDrCantorUsbDeviceEntry *entry = GetDeviceRegistryObject()) {
            auto *device = NSAlloc<VeltoUsbCantorConfigurableDevice>()->initWithDeviceEntry(entry);
            UInt32 version = 0;
            if (device && device->GetFirmwareVersion(&version)) SetFirmwareVersion(version);
            if (device) device->release();
            entry->release();
        }
    }
    setVersionString();
}

// Each digit is four bits of the low 16. 0x0123 gives "1.23" and 0x1234 gives "12.34": a leading
// zero digit is left out, while both digits after the point are kept.
void VeltoUsbCantorPreferencePane::SetFirmwareVersion(UInt32 version) {
    if (fFirmwareVersion) CFRelease(fFirmwareVersion);
    unsigned d3 = (version >> 12) & 0xF, d2 = (version >> 8) & 0xF, d1 = (version >> 4) & 0xF, d0 = version & 0xF;
    fFirmwareVersion = d3 != 0 ? CreateStringByFormat(CFSTR("%u%u.%u%u"), d3, d2, d1, d0)
                               : CreateStringByFormat(CFSTR("%u.%u%u"), d2, d1, d0);
}

// Shows two lines, software above firmware, each "(n/a)" when its value is not there. The software
// version is read afresh at each call, while the firmware version is the one last kept by
// SetFirmwareVersion.
void VeltoUsbCantorPreferencePane::setVersionString() {
    CFStringRef domain = CFStringCreateWithCString(nullptr, kPrefAppName, kCFStringEncodingMacRoman);
    CFPropertyListRef software = domain ? CFPreferences_CopySharedAppValue(CFSTR("CFBundleShortVersionString"), domain) : nullptr;
    if (domain) CFRelease(domain);
    CFStringRef text = CreateStringByFormat(CFSTR("%@\n%@"), software ? software : CFSTR("(n/a)"),
                                            fFirmwareVersion ? fFirmwareVersion : CFSTR("(n/a)"));
    if (software) CFRelease(software);
    if (mVersions && text) mVersions->setStringValue(text);
    if (text) CFRelease(text);
}

// Called through willSelect, so the versions and the about text are loaded again whenever the pane
// is about to be selected.
void VeltoUsbCantorPreferencePane::setUpWidgets() {
    setVersionString();
    if (mWebText == nullptr) return;
    if (CFStringRef path = fBundle->pathForResource(CFSTR("about"), CFSTR("html"))) mWebText->documentView()->readRTFDFromFile(path);
    mWebText->setDrawsBackground(false);
    mWebText->documentView()->setDrawsBackground(false);
}

// The caller owns the result. The arguments are not checked against the format, so each must have
// the type its conversion expects: "%@" a CF object, "%s" a C string. A format from outside the
// code must be tested first, as IsRateFormat does.
CFStringRef VeltoUsbCantorPreferencePane::CreateStringByFormat(CFStringRef format, ...) {
    va_list arguments;
    va_start(arguments, format);
    CFStringRef string = CFStringCreateWithFormatAndArguments(nullptr, nullptr, format, arguments);
    va_end(arguments);
    return string;
}

// Reads the version resource with id 1 from a file. Returns false, with version untouched, when
// the file cannot be opened or holds no usable resource.
Boolean VeltoUsbCantorPreferencePane::GetVersionNum(const char *path, NumVersion *version) {
    if (version == nullptr || path == nullptr) return false;
    FSRef ref;
    if (FSPathMakeRef(reinterpret_cast<const UInt8 *>(path), &ref, nullptr) != noErr) return false;
    ResFileRefNum file = FSOpenResFile(&ref, fsRdPerm);
    // An end-of-file error means an empty resource fork. The second try passes an empty fork name,
    // which stands for the data fork, where a file may keep its resources instead.
    if (file == -1 && ResError() == eofErr) {
        if (FSOpenResourceFile(&ref, 0, nullptr, fsRdPerm, &file) != noErr) file = -1;
    }
    if (file == -1) return false;
    Boolean found = false;
    // Looks only in the current resource file, which is the one just opened, so a version resource
    // of another open file is not picked up.
    Handle resource = Get1Resource(kVersionResourceType, 1);
    if (resource) {
        // A resource shorter than the four bytes is not a version.
        if (GetHandleSize(resource) >= static_cast<Size>(sizeof(NumVersion))) {
            // Copied out before the release, since the handle's memory goes with the resource.
            std::memcpy(version, *resource, sizeof(NumVersion));
            found = true;
        }
        ReleaseResource(resource);
    }
    CloseResFile(file);
    return found;
}

// Each half byte is one digit. Major 0x02, minor 0x10, beta and 3 give "2.1b3"; minor 0x12 would
// give "2.1.2b3". A final version with revision 0 has no suffix, so it reads "2.1", while revision
// 2 reads "2.1f2".
CFStringRef VeltoUsbCantorPreferencePane::CreateVersionString(NumVersion version) {
    std::string digits;
    unsigned tens = version.majorRev >> 4, units = version.majorRev & 0xF;
    unsigned minor = version.minorAndBugRev >> 4, fix = version.minorAndBugRev & 0xF;
    if (tens != 0) digits += std::to_string(tens);
    digits += std::to_string(units) + "." + std::to_string(minor);
    if (fix != 0) digits += "." + std::to_string(fix);
    char stage;
    switch (version.stage) {
        case developStage: stage = 'd'; break;
        case alphaStage: stage = 'a'; break;
        case betaStage: stage = 'b'; break;
        case finalStage: stage = 'f'; break;
        default: stage = '?'; break;  // not a stage the format knows
    }
    CFStringRef string = version.stage == finalStage && version.nonRelRev == 0
                             ? CFStringCreateWithCString(nullptr, digits.c_str(), kCFStringEncodingASCII)
                             : CreateStringByFormat(CFSTR("%s%c%d"), digits.c_str(), stage, static_cast<int>(version.nonRelRev));
    // Despite the method's name the caller does not own this string: it is autoreleased and must
    // be retained to be kept.
    return string ? static_cast<CFStringRef>(CFAutorelease(string)) : nullptr;
}

void CantorPaneRegisterClasses() {
    // The factory only allocates the pane; initWithBundle must follow before it is used. The names
    // given here are the ones by which the classes are looked up, so they must match those in the
    // bundle and its interface file.
    NSRegisterClass("VeltoUsbCantorPreferencePane", []() -> NSObject * { return NSAlloc<VeltoUsbCantorPreferencePane>(); });
    NSNib::RegisterViewClass<VeltoUsbCantorSlider>("VeltoUsbCantorSlider");
    NSNib::RegisterViewClass<VeltoNSWebLink>("VeltoNSWebLink");
}
