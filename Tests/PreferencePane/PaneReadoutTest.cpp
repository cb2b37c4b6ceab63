// The readouts beside the sliders, the sliders' tooltips and what the
// accessible interfaces say, and a settings file with bad mixer values.
#include <QAccessible>
#include <QAccessibleValueInterface>

#include <optional>

#include "PaneTestSupport.h"

namespace {

// Builds the pane in this process and checks that a value reads the same in the readout beside its
// slider, the tooltip and the accessible interface, and that bad values in the settings file are
// reported and replaced. A test sets the emulated device or the file before MakePane, or changes
// the device later and calls the poll or the connection check by hand, so no timer has to run out.
// Gain counts whole dB; volume and mix count sixteenths of a dB.
struct Readouts {
    std::string gain, volume, mix;
};

// A case without device values plugs nothing in. gainSlider is apart from the text because the
// slider stops at its range's end while the text does not.
struct ReadoutCase {
    const char *name;
    std::optional<std::vector<std::string>> device;  // none: no Cantor, the defaults of a new file
    Readouts text;
    double gainSlider;  // where the input gain slider stops
};

std::string Text(NSTextField *field) { return AppKitQt::ToUTF8(field->stringValue()); }

// The readout is found by name, the slider's object name plus Readout. A missing widget and one of
// another class both give null.
NSTextField *ReadoutOf(VeltoUsbCantorPreferencePane *pane, NSSlider *slider) {
    return dynamic_cast<NSTextField *>(pane->mainView()->findChild<QWidget *>(slider->objectName() + "Readout"));
}

}  // namespace

TEST_F(PaneTest, ReadoutsTooltipsAndAccessibleValuesShowEachValueInDecibels) {
    // Volume and mix show one decimal: -161 / 16 = -10.0625 reads as -10.1 and 1 / 16 = 0.0625 as
    // +0.1. Above zero they carry a plus, at zero they do not. The volume range ends at -1024 / 16
    // = -64 and 96 / 16 = 6, so 200, or 12.5 dB, is marked as beyond it.
    const ReadoutCase cases[] = {
        {"defaults", std::nullopt, {"16 dB", "0.0 dB", "-41.0 dB"}, 16},
        {"-10 dB", std::vector<std::string>{"input-gain=24", "output-volume=-160", "monitor-mix=-161"},
         {"24 dB", "-10.0 dB", "-10.1 dB"}, 24},
        {"low ends", std::vector<std::string>{"input-gain=0", "output-volume=-1024", "monitor-mix=-1024"},
         {"0 dB", "-64.0 dB", "-64.0 dB"}, 0},
        {"high ends", std::vector<std::string>{"input-gain=60", "output-volume=96", "monitor-mix=1"}, {"60 dB", "+6.0 dB", "+0.1 dB"}, 60},
        {"beyond the range", std::vector<std::string>{"input-gain=100", "output-volume=200", "monitor-mix=-2000"},
         {"100 dB (beyond range)", "+12.5 dB (beyond range)", "-125.0 dB (beyond range)"}, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t id = 0;
        // Done before MakePane, as the pane takes the device's values when it starts.
        if (c.device) {
            id = fEmulator.Plug();
            fEmulator.Set(id, *c.device);
        }
        ASSERT_NE(MakePane(), nullptr);
        struct {
            NSSlider *slider;
            const std::string &text;
            const char *name;
        } rows[] = {{fPane->mInputGainSlider, c.text.gain, "Input gain"},
                    {fPane->mOutputVolumeSlider, c.text.volume, "Output volume"},
                    {fPane->mMonitorMixSlider, c.text.mix, "Monitor mix"}};
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            NSTextField *readout = ReadoutOf(fPane, row.slider);
            ASSERT_NE(readout, nullptr);
            EXPECT_EQ(Text(readout), row.text);
            EXPECT_EQ(AppKitQt::ToUTF8(row.slider->toolTip()), std::string(row.name) + ": " + row.text + ". Control-click resets it to 0.");
            QAccessibleInterface *access = QAccessible::queryAccessibleInterface(row.slider);
            ASSERT_NE(access, nullptr);
            EXPECT_EQ(access->role(), QAccessible::Slider);
            EXPECT_EQ(access->text(QAccessible::Name).toStdString(), row.name);
            EXPECT_EQ(access->text(QAccessible::Value).toStdString(), row.text);
            ASSERT_NE(access->textInterface(), nullptr);
            EXPECT_EQ(access->textInterface()->text(0, -1).toStdString(), row.text);
            ASSERT_NE(access->valueInterface(), nullptr);
            // The number is the slider's position and stops at the range's end: for a gain of 100
            // it is 60, while the text says 100 dB.
            EXPECT_DOUBLE_EQ(access->valueInterface()->currentValue().toDouble(), row.slider->doubleValue());  // in dB
        }
        EXPECT_DOUBLE_EQ(fPane->mInputGainSlider->doubleValue(), c.gainSlider);
        // The poll leaves a value beyond the gain slider as the device holds it.
        fPane->TimerUpdateControls();
        // The gain alone is checked after the poll: a volume or mix beyond its range is written
        // back as the range's end, so those texts would change here.
        EXPECT_EQ(Text(ReadoutOf(fPane, fPane->mInputGainSlider)), c.text.gain);
        DestroyPane();
        if (id) fEmulator.Unplug(id);
    }
}

TEST_F(PaneTest, ReadoutsFollowThePollAndADrag) {
    auto id = fEmulator.Plug();
    ASSERT_NE(MakePane(), nullptr);
    // Set after the pane was made, so it takes the poll to bring the new values in.
    fEmulator.Set(id, {"output-volume=-160", "input-gain=70", "monitor-mix=-656"});
    fPane->TimerUpdateControls();
    EXPECT_EQ(Text(ReadoutOf(fPane, fPane->mOutputVolumeSlider)), "-10.0 dB");
    EXPECT_EQ(Text(ReadoutOf(fPane, fPane->mInputGainSlider)), "70 dB (beyond range)");
    // A drag sends the action at each position: the readout goes along.
    fPane->mMonitorMixSlider->setValue(fPane->mMonitorMixSlider->value() + 40);  // 40 sixteenths: 2.5 dB
    // The mix stood at -656; -656 + 40 = -616, and -616 / 16 = -38.5.
    EXPECT_EQ(Text(ReadoutOf(fPane, fPane->mMonitorMixSlider)), "-38.5 dB");
    EXPECT_EQ(AppKitQt::ToUTF8(fPane->mMonitorMixSlider->accessibilityValueDescription()), "-38.5 dB");
    // The gain slider counts whole dB. Moving it back into its range also takes the beyond-range
    // note away.
    fPane->mInputGainSlider->setValue(20);
    EXPECT_EQ(Text(ReadoutOf(fPane, fPane->mInputGainSlider)), "20 dB");
}

TEST_F(PaneTest, TheStatusLineAndTheVersionsExposeTheirText) {
    // The hexadecimal digits are shown as they stand: 0x0125 gives 1.25 below.
    auto id = fEmulator.Plug({.firmware = 0x0125});
    ASSERT_NE(MakePane(), nullptr);
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(fPane->mStatusLegend);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role(), QAccessible::StatusBar);
    EXPECT_EQ(status->text(QAccessible::Name).toStdString(), "Driver status");
    ASSERT_NE(status->textInterface(), nullptr);
    EXPECT_EQ(status->textInterface()->text(0, -1).toStdString(), "Cantor connected.");
    // The same accessible interface is asked before and after the unplug, so it must give the live
    // text rather than a copy made when it was created.
    fEmulator.Unplug(id);
    fPane->MaintainConnectionToDevice();
    EXPECT_EQ(status->textInterface()->text(0, -1).toStdString(), "No Cantor is connected.");

    QAccessibleInterface *versions = QAccessible::queryAccessibleInterface(fPane->mVersions);
    ASSERT_NE(versions, nullptr);
    EXPECT_EQ(versions->text(QAccessible::Name).toStdString(), "Versions");
    EXPECT_EQ(versions->textInterface()->text(0, -1).toStdString(), "(n/a)\n1.25");
}

// Greyed while no Cantor is connected: the sliders and their labels,
// range ends and readouts.
TEST_F(PaneTest, EveryPartOfASliderRowFollowsTheSlidersState) {
    auto id = fEmulator.Plug();
    ASSERT_NE(MakePane(), nullptr);
    std::vector<QWidget *> parts;
    // Twelve widgets, found by the slider's object name plus a suffix, so a widget renamed in the
    // interface file stops the test here.
    for (NSSlider *slider : {fPane->mInputGainSlider, fPane->mOutputVolumeSlider, fPane->mMonitorMixSlider})
        for (const char *suffix : {"Label", "Min", "Max", "Readout"}) {
            QWidget *part = fPane->mainView()->findChild<QWidget *>(slider->objectName() + suffix);
            ASSERT_NE(part, nullptr) << suffix;
            parts.push_back(part);
        }
    // Checked while connected too, or parts that are always grey would pass.
    for (QWidget *part : parts) EXPECT_TRUE(part->isEnabled()) << part->objectName().toStdString();
    fEmulator.Unplug(id);
    fPane->MaintainConnectionToDevice();
    for (QWidget *part : parts) EXPECT_FALSE(part->isEnabled()) << part->objectName().toStdString();
}

// A bad value is reported once, in one line; the good values are kept
// (even where the load stops early or rewrites the file), and the next
// save writes the default in place of the bad one.
TEST_F(PaneTest, BadMixerValuesInTheSettingsFileAreReportedAndTheGoodOnesKept) {
    // 40000 and 70000 exceed the signed 16-bit limit of 32767. The newline in the text value is
    // shown as a question mark, which keeps the report on one line. Each bad value falls back to
    // its own default: gain 16, volume 0, mix -656.
    const struct {
        const char *name;
        const char *gain, *volume, *mix;  // plist values
        const char *report;               // what the line names
        int expectGain, expectVolume, expectMix;
    } cases[] = {
        {"text for monitor mix", "<integer>24</integer>", "<integer>-160</integer>", "<string>loud\nvery</string>",
         "\"Monitor Mix\" holds the text \"loud?very\"", 24, -160, -656},
        {"gain beyond 16 bits", "<integer>40000</integer>", "<integer>-48</integer>", "<integer>-320</integer>",
         "\"Input Gain\" holds 40000", 16, -48, -320},
        {"two bad ones", "<integer>12</integer>", "<dict/>", "<integer>70000</integer>",
         "\"Output Volume\" holds a value that is not a number, \"Monitor Mix\" holds 70000", 12, 0, -656},
    };
    fEmulator.Check({"kext", "remove"});
    const std::string path = SettingsPath(kPrefAppName);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MakeParentFolders(path);
        WriteFile(path, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>") +
                            "<key>Input Gain</key>" + c.gain + "<key>Output Volume</key>" + c.volume + "<key>Monitor Mix</key>" +
                            c.mix + "</dict></plist>");
        testing::internal::CaptureStderr();
        ASSERT_NE(MakePane(), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        // One line break in all, even where two values are bad.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("CantorPane: the settings file " + path + " holds "), std::string::npos) << err;
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        EXPECT_EQ(fPane->Preferences()->GetVolume(0), c.expectGain);
        EXPECT_EQ(fPane->Preferences()->GetVolume(1), c.expectVolume);
        EXPECT_EQ(fPane->Preferences()->GetVolume(2), c.expectMix);
        // The pane saves when it is released, so the file is looked at after this.
        DestroyPane();
        EXPECT_EQ(SavedValue("Input Gain"), c.expectGain);
        EXPECT_EQ(SavedValue("Output Volume"), c.expectVolume);
        EXPECT_EQ(SavedValue("Monitor Mix"), c.expectMix);
        // Mended: the next start says nothing.
        testing::internal::CaptureStderr();
        ASSERT_NE(MakePane(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        DestroyPane();
    }
}
