// The Cantor's settings pane: three mixer sliders, the driver's status, the
// software and firmware versions and an about page. It owns writable mixer
// settings and a mixer user client over them, connects when its view is
// loaded, follows the device with a 0.1-second poll and keeps the
// connection up with a 5-second check.
#pragma once
#include <AppKit/AppKit.h>
#include <Carbon/Resources.h>
#include <PreferencePanes/NSPreferencePane.h>

#include "VeltoShDrCantorUsbDeviceEntry.h"
#include "VeltoUsbCantorPreferences.h"
#include "VeltoUsbCantorUserClient.h"

// Where the driver's kernel extension is installed.
extern const char kDriverKextPath[];

class VeltoUsbCantorPreferencePane : public NSPreferencePane {
public:
    VeltoUsbCantorPreferencePane *initWithBundle(NSBundle *bundle) override;
    void mainViewDidLoad() override;
    void willSelect() override;

    // Connection upkeep.
    Boolean ConnectToUserClient();
    void MaintainConnectionToDevice();
    // The Cantor the connection belongs to (see the .cpp); the caller owns it.
    VeltoShDrCantorUsbDeviceEntry *GetDeviceRegistryObject();

    // Mixer controls.
    void SetControlsInitialSelectionStates();
    void SetSliderValue(NSSlider *slider, SInt32 value);
    void SliderChanged(NSSlider *slider, SInt32 index);
    void onInputGainSlider(NSObject *sender);
    void onOutputVolumeSlider(NSObject *sender);
    void onMonitorMixSlider(NSObject *sender);
    void TimerUpdateControls();
    void TimerUpdateVolumeControl(UInt16 propertyId, UInt16 index, NSSlider *slider);
    void enableControls();
    void disableControls();
    // The readout, tooltip and accessible value of one slider, from its
    // stored value (the device's, once pulled or polled).
    void ShowMixerValue(SInt32 index);

    // Status and versions.
    Boolean DriverStatusChanged();
    void DetermineVersionNumbers();
    void SetFirmwareVersion(UInt32 version);
    void setVersionString();
    void setUpWidgets();
    // A new string from the format and its arguments; the caller owns it.
    CFStringRef CreateStringByFormat(CFStringRef format, ...);
    Boolean GetVersionNum(const char *path, NumVersion *version);
    // Not owned by the caller (autoreleased).
    CFStringRef CreateVersionString(NumVersion version);

    // For the host's and the tests' eyes.
    SInt32 DriverStatus() const { return fDriverStatus; }
    UInt32 DriverSampleRate() const { return fDriverSampleRate; }
    Boolean IsConnectedToUserClient() const { return fIsConnectedToUserClient; }
    Boolean DriverKextNotFound() const { return fDriverKextNotFound; }
    VeltoUsbCantorPreferences *Preferences() const { return fPreferences; }
    NSTimer *PingTimer() const { return fTimerPingDevice; }
    NSTimer *UpdateControlsTimer() const { return fTimerUpdateControls; }

    NSSlider *mInputGainSlider = nullptr;
    NSSlider *mMonitorMixSlider = nullptr;
    NSSlider *mOutputVolumeSlider = nullptr;
    NSTextField *mStatusLegend = nullptr;
    NSTabView *mTabView = nullptr;
    NSTextField *mVersions = nullptr;
    NSScrollView *mWebText = nullptr;

    // The line under the About tab's links: why an address did not open
    // (empty once one opens).
    NSTextField *LinkProblem() const { return fLinkProblem; }

protected:
    std::vector<NSOutlet> nibOutlets() override;
    std::vector<NSActionBinding> nibActions() override;
    void dealloc() override;

private:
    // A slider with what stands beside it in the interface file: its label,
    // range ends and readout (found by the slider's name with the suffixes
    // "Label", "Min", "Max" and "Readout").
    struct MixerRow {
        NSSlider *slider = nullptr;
        NSTextField *readout = nullptr;
        std::vector<QWidget *> companions;  // greyed with the slider
    };
    CFStringRef HoldLocalized(const char *key);
    void FindMixerRows();
    void SetMixerRowsEnabled(bool enabled);
    void ShowLinkProblem(CFStringRef address);

    MixerRow fMixerRows[kPrefVolumeCount];  // by settings index
    NSTextField *fLinkProblem = nullptr;

    NSBundle *fBundle = nullptr;
    VeltoUsbCantorPreferences *fPreferences = nullptr;
    VeltoUsbCantorUserClient *fUserClient = nullptr;
    Boolean fIsConnectedToUserClient = false;
    NSTimer *fTimerPingDevice = nullptr;
    NSTimer *fTimerUpdateControls = nullptr;
    CFStringRef fFirmwareVersion = nullptr;
    CFStringRef fDriverNotInstalled = nullptr;
    CFStringRef fDriverNotConnected = nullptr;
    CFStringRef fDriverConnected = nullptr;
    CFStringRef fDriverStreaming = nullptr;
    SInt32 fDriverStatus = 0;
    UInt32 fDriverSampleRate = 0;
    Boolean fDriverKextNotFound = false;
};

// Makes the pane's classes known to the host and to interface files.
void CantorPaneRegisterClasses();
