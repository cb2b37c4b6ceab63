// Lifecycle, connection upkeep and the status legend.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "PaneTestSupport.h"

namespace {

// One row of the table below: kextInstalled, plugged and rate set up the emulator, while status,
// legend and slidersEnabled are what a freshly loaded pane must then report.
struct StatusCase {
    const char *name;
    bool kextInstalled;
    bool plugged;
    // Zero means a connected device that is not streaming. The value has no effect in a row with
    // plugged false, because nothing is plugged in then.
    std::uint32_t rate;
    int status;
    const char *legend;
    bool slidersEnabled;
};

}  // namespace

TEST_F(PaneTest, EachDriverStateShowsItsTextAndSliderState) {
    const StatusCase cases[] = {
        {"not installed", false, false, 0, 1, "The Cantor driver is not installed.", false},
        {"not connected", true, false, 0, 2, "No Cantor is connected.", false},
        {"connected", true, true, 0, 3, "Cantor connected.", true},
        {"streaming", true, true, 44100, 4, "Cantor connected, streaming at 44.1 kHz.", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fEmulator.Check({"kext", c.kextInstalled ? "restore" : "remove"});
        std::uint64_t id = 0;
        // The driver and the device have to be in place before MakePane, since the row checks what
        // loading alone finds, with no timer tick. The id stays 0 when nothing is plugged in,
        // which also tells the end of the loop that there is nothing to unplug.
        if (c.plugged) id = fEmulator.Plug({.rate = c.rate});
        ASSERT_NE(MakePane(), nullptr);
        EXPECT_EQ(fPane->DriverStatus(), c.status);
        EXPECT_EQ(fPane->DriverKextNotFound(), !c.kextInstalled);
        EXPECT_EQ(Legend(), c.legend);
        for (NSSlider *s : {fPane->mInputGainSlider, fPane->mOutputVolumeSlider, fPane->mMonitorMixSlider})
            EXPECT_EQ(s->isEnabled(), c.slidersEnabled);
        // Both timers run from the view's loading on, in the default mode.
        ASSERT_NE(fPane->PingTimer(), nullptr);
        EXPECT_DOUBLE_EQ(fPane->PingTimer()->timeInterval(), 5.0);
        EXPECT_DOUBLE_EQ(fPane->UpdateControlsTimer()->timeInterval(), 0.1);
        // The controls timer belongs to the default mode and not to event tracking, so it does not
        // fire while the main run loop is tracking a drag.
        EXPECT_TRUE(CFRunLoopContainsTimer(CFRunLoopGetMain(), fPane->UpdateControlsTimer()->getCFRunLoopTimer(), NSDefaultRunLoopMode));
        EXPECT_FALSE(
            CFRunLoopContainsTimer(CFRunLoopGetMain(), fPane->UpdateControlsTimer()->getCFRunLoopTimer(), NSEventTrackingRunLoopMode));
        // MakePane overwrites fPane without releasing the old pane, so the pane of this row has to
        // go before the next one is made.
        DestroyPane();
        if (id) fEmulator.Unplug(id);
    }
}

// A translated streaming text is used when it takes the rate as its one
// floating-point conversion; any other format falls back to the plain rate,
// so a damaged strings table never makes the legend read what is not there.
TEST_F(PaneTest, TheStreamingTextIsUsedOnlyWhenItTakesExactlyTheRate) {
    // The pane passes a double. The l in %.1lf changes nothing for a double, and %% is a literal
    // percent sign, so the first three formats are accepted. %s would read a pointer, a second %g
    // an argument that was not passed, and %Lg a long double, so these must give the plain "44.1
    // kHz", as must a text with no conversion.
    const struct {
        const char *format;
        const char *legend;
    } cases[] = {
        {"Streaming at %g kHz.", "Streaming at 44.1 kHz."},
        {"Streaming at %.1lf kHz.", "Streaming at 44.1 kHz."},
        {"%5.2f kHz (100%% sure)", "44.10 kHz (100% sure)"},
        {"Streaming at %s kHz.", "44.1 kHz"},
        {"%g kHz, %g kHz", "44.1 kHz"},
        {"%Lg kHz", "44.1 kHz"},
        {"no rate at all", "44.1 kHz"},
    };
    auto id = fEmulator.Plug({.rate = 44100});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        std::filesystem::path copy = std::filesystem::path(Root()) / "CantorPane.prefPane";
        // A recursive copy without an overwrite option fails on files that already exist, so the
        // copy of the previous row is removed first. Working on a copy under Root() leaves the
        // built bundle unchanged.
        std::filesystem::remove_all(copy);
        std::filesystem::copy(PaneBundlePath(), copy, std::filesystem::copy_options::recursive);
        // Opening the stream truncates the table, so this entry is the whole content. The
        // temporary stream is destroyed at the end of the statement, which flushes and closes the
        // file before the pane loads it.
        std::ofstream(copy / "Contents/Resources/English.lproj/Localizable.strings")
            << "\"DriverStreamingStatus\" = \"" << c.format << "\";\n";
        ASSERT_NE(MakePane(copy.string()), nullptr);
        EXPECT_EQ(Legend(), c.legend);
        DestroyPane();
    }
    fEmulator.Unplug(id);
}

// Going from 44100 to 96000 keeps the status at 4, so a legend rebuilt on status changes alone
// would go on showing 44.1 kHz. The rate has to count as a change too.
TEST_F(PaneTest, ARateChangeWhileStreamingRebuildsTheLegend) {
    auto id = fEmulator.Plug({.rate = 44100});
    ASSERT_NE(MakePane(), nullptr);
    EXPECT_EQ(Legend(), "Cantor connected, streaming at 44.1 kHz.");
    fEmulator.Set(id, {"rate=96000"});
    fPane->MaintainConnectionToDevice();
    EXPECT_EQ(fPane->DriverStatus(), 4);
    EXPECT_EQ(fPane->DriverSampleRate(), 96000u);
    EXPECT_EQ(Legend(), "Cantor connected, streaming at 96 kHz.");
    // A rate of 0 ends streaming but not the connection, so the legend falls back to the plain
    // connected text.
    fEmulator.Set(id, {"rate=0"});
    fPane->MaintainConnectionToDevice();
    EXPECT_EQ(Legend(), "Cantor connected.");
}

TEST_F(PaneTest, UnplugIsSeenAtTheNextTickAndAReplugRestoresAndPullsTheDevicesValues) {
    auto id = fEmulator.Plug();
    // Volume and mix travel in sixteenths of a slider unit, the gain in whole units: -32 / 16
    // gives -2.0 and -320 / 16 gives -20.0, while 20 stays 20.
    fEmulator.Set(id, {"input-gain=20", "output-volume=-32", "monitor-mix=-320"});
    ASSERT_NE(MakePane(), nullptr);
    // Device present at load: the sliders show the device's values, not the saved ones.
    EXPECT_EQ(fPane->mInputGainSlider->intValue(), 20);
    EXPECT_DOUBLE_EQ(fPane->mOutputVolumeSlider->doubleValue(), -2.0);
    EXPECT_DOUBLE_EQ(fPane->mMonitorMixSlider->doubleValue(), -20.0);
    // Loading made one connection attempt, seen as one recorded pause. The counts further down use
    // this list to tell connection attempts from plain reads.
    EXPECT_EQ(fClock.Pauses(), std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(200)});

    fEmulator.Unplug(id);
    fPane->TimerUpdateControls();  // failing reads leave everything alone
    EXPECT_EQ(fPane->mInputGainSlider->intValue(), 20);
    fPane->MaintainConnectionToDevice();
    EXPECT_FALSE(fPane->IsConnectedToUserClient());
    EXPECT_EQ(Legend(), "No Cantor is connected.");
    EXPECT_FALSE(fPane->mInputGainSlider->isEnabled());
    EXPECT_EQ(fClock.Pauses().size(), 1u);  // the failing read, not a connection attempt, found the loss
    fPane->MaintainConnectionToDevice();    // every tick while disconnected is a connection attempt
    EXPECT_EQ(fClock.Pauses().size(), 2u);

    auto again = fEmulator.Plug();
    // These values differ from the earlier ones, so the checks below can tell a fresh read of the
    // device from slider positions kept over the unplugging. One tick has to reconnect, enable the
    // sliders and pull the values.
    fEmulator.Set(again, {"input-gain=7", "output-volume=16", "monitor-mix=-16"});
    fPane->MaintainConnectionToDevice();
    EXPECT_TRUE(fPane->IsConnectedToUserClient());
    EXPECT_EQ(Legend(), "Cantor connected.");
    EXPECT_TRUE(fPane->mInputGainSlider->isEnabled());
    EXPECT_EQ(fPane->mInputGainSlider->intValue(), 7);
    EXPECT_DOUBLE_EQ(fPane->mOutputVolumeSlider->doubleValue(), 1.0);
    EXPECT_DOUBLE_EQ(fPane->mMonitorMixSlider->doubleValue(), -1.0);
}

TEST_F(PaneTest, DestroyingThePaneSavesOnceAndClosesTheConnection) {
    auto id = fEmulator.Plug();
    fEmulator.Set(id, {"input-gain=5", "output-volume=-8", "monitor-mix=-24"});
    ASSERT_NE(MakePane(), nullptr);
    // Pulled from the device, not yet saved: the file still has the defaults.
    EXPECT_EQ(SavedValue("Input Gain"), 16);
    // The time is taken while the pane is still alive, so that a different time afterwards shows
    // that destroying it wrote the file.
    std::string path = SettingsPath(kPrefAppName);
    auto before = std::filesystem::last_write_time(path);
    DestroyPane();
    EXPECT_EQ(SavedValue("Input Gain"), 5);
    // The file holds the device's units and not the slider's: -8 is half a slider unit down, and
    // -24 is one and a half.
    EXPECT_EQ(SavedValue("Output Volume"), -8);
    EXPECT_EQ(SavedValue("Monitor Mix"), -24);
    EXPECT_NE(std::filesystem::last_write_time(path), before);
    auto closes = fEmulator.Calls(id, "call");
    ASSERT_FALSE(closes.empty());
    // Close has to be the last call in the log, so nothing is sent to the device after it.
    EXPECT_NE(closes.back().find("method=Close"), std::string::npos);
}

TEST_F(PaneTest, ADamagedSettingsFileLeavesThePaneOnTheBuiltInDefaults) {
    std::string path = SettingsPath(kPrefAppName);
    MakeParentFolders(path);
    // The text breaks off inside the gain's number. A reader that accepted the part before the
    // break would give 3, so the 16 below shows that the damaged file is dropped as a whole. With
    // the driver removed, no device values can replace the defaults.
    WriteFile(path, "<?xml version=\"1.0\"?><plist><dict><key>Input Gain</key><integer>3");
    fEmulator.Check({"kext", "remove"});
    ASSERT_NE(MakePane(), nullptr);
    EXPECT_EQ(fPane->mInputGainSlider->intValue(), 16);
    EXPECT_DOUBLE_EQ(fPane->mOutputVolumeSlider->doubleValue(), 0.0);
    // -41.0 on the slider is -656 in the sixteenths used for storage.
    EXPECT_DOUBLE_EQ(fPane->mMonitorMixSlider->doubleValue(), -41.0);
}

TEST_F(PaneTest, VersionsAndSlidersSpeakOfTheCantorTheConnectionBelongsTo) {
    // The first Cantor has no user client (no driver holds it); the
    // connection goes to the second one, and so must the versions.
    auto first = fEmulator.Plug({.location = 0x14100000, .bcd = 0x0100, .driver = "none", .firmware = 0});
    // Firmware 0 makes the pane take the version from the bcd value, which differs between the
    // two: 0x0234 shows as 2.34, where the first Cantor would show 1.00.
    auto second = fEmulator.Plug({.location = 0x14200000, .bcd = 0x0234, .firmware = 0});
    fEmulator.Set(second, {"input-gain=9"});
    ASSERT_NE(MakePane(), nullptr);
    EXPECT_EQ(AppKitQt::ToUTF8(fPane->mVersions->stringValue()), "(n/a)\n2.34");
    EXPECT_EQ(fPane->mInputGainSlider->intValue(), 9);
    VeltoShDrCantorUsbDeviceEntry *entry = fPane->GetDeviceRegistryObject();
    ASSERT_NE(entry, nullptr);
    UInt32 location = 0;
    EXPECT_TRUE(entry->GetLocationId(&location));
    EXPECT_EQ(location, 0x14200000u);
    // The entry comes with a reference held by the caller, which is given back here.
    entry->release();
    EXPECT_TRUE(fEmulator.Calls(first, "call").empty());
}
