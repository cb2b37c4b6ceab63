// The mixer sliders: conversions, actions, the poll, the Command-click and
// the keyboard.
#include <QApplication>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "PaneTestSupport.h"
#include "VeltoNSWebLink.h"

namespace {

// Moves the mixer sliders by action, mouse, key and wheel, and follows a value to the places it
// must reach: the preferences in memory, the settings file and the property sent to the driver.
// The way back, from the device through the poll to the slider, is checked too, as are the About
// tab's links and a locked settings file. The enumerators double as indexes into kPropertyOf and
// kKeyOf and as the number GetVolume takes, so the order must be the same in each.
enum Slider { kInputGain, kOutputVolume, kMonitorMix };

// position is in dB, as the slider counts it; stored is in whole dB for the gain and in sixteenths
// for the other two.
struct ConversionCase {
    Slider slider;
    double position;
    int stored;
};

NSSlider *SliderOf(VeltoUsbCantorPreferencePane *pane, Slider s) {
    return s == kInputGain ? pane->mInputGainSlider : s == kOutputVolume ? pane->mOutputVolumeSlider : pane->mMonitorMixSlider;
}

// Indexed by Slider, as is kKeyOf; the keyboard test uses its index field the same way.
const unsigned kPropertyOf[] = {1002, 1003, 1004};
const char *const kKeyOf[] = {"Input Gain", "Output Volume", "Monitor Mix"};

}  // namespace

TEST_F(PaneTest, SliderPositionsAndStoredValuesConvertInSinglePrecisionTowardZero) {
    auto id = fEmulator.Plug();
    ASSERT_NE(MakePane(), nullptr);
    // Volume 2.99 * 16 = 47.84 is stored as 47, and -0.03 * 16 = -0.48 as 0, where rounding down
    // would give -1. The gain is not scaled: 15.9 becomes 15.
    const ConversionCase cases[] = {
        {kOutputVolume, -41.0, -656}, {kOutputVolume, -0.03, 0}, {kOutputVolume, 2.99, 47},  {kInputGain, 15.9, 15},
        {kMonitorMix, -41.0, -656},   {kMonitorMix, 0.0625, 1},  {kMonitorMix, -0.0625, -1}, {kInputGain, 0.0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.slider) + " at " + std::to_string(c.position));
        NSSlider *slider = SliderOf(fPane, c.slider);
        slider->setDoubleValue(c.position);
        // Sending the slider's own action, rather than calling the handler, also checks that the
        // two are wired together.
        slider->sendAction(slider->action(), slider->target());
        EXPECT_EQ(fPane->Preferences()->GetVolume(c.slider), c.stored);
        EXPECT_EQ(SavedValue(kKeyOf[c.slider]), c.stored);
        auto sent = SetPropertyValues(id, kPropertyOf[c.slider]);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), c.stored);
    }
    // And back: a stored -656 puts the slider at -41.0.
    fEmulator.Set(id, {"monitor-mix=-656"});
    fPane->TimerUpdateControls();
    EXPECT_DOUBLE_EQ(fPane->mMonitorMixSlider->doubleValue(), -41.0);
}

TEST_F(PaneTest, ActionsStoreAndSaveEvenWhenNoDriverTakesTheValue) {
    fEmulator.Check({"kext", "remove"});
    ASSERT_NE(MakePane(), nullptr);
    fPane->mOutputVolumeSlider->setDoubleValue(-3.5);
    fPane->onOutputVolumeSlider(fPane->mOutputVolumeSlider);
    // -3.5 * 16 = -56: memory and file both have it although no driver took it.
    EXPECT_EQ(fPane->Preferences()->GetVolume(1), -56);
    EXPECT_EQ(SavedValue("Output Volume"), -56);
}

TEST_F(PaneTest, ThePollFollowsAChangeMadeElsewhereAndWritesItBackOnce) {
    auto id = fEmulator.Plug();
    fEmulator.Set(id, {"monitor-mix=16"});
    ASSERT_NE(MakePane(), nullptr);
    // Counted after the pane has started, as the start may already have sent the property.
    auto before = SetPropertyValues(id, 1004).size();
    fEmulator.Set(id, {"monitor-mix=32"});
    // The device now holds 32 and the pane 16. The poll moves the slider to 32 / 16 = 2.0, stores
    // and saves the value and sends it once. Then both sides agree, so the second poll must send
    // nothing.
    fPane->TimerUpdateControls();
    EXPECT_DOUBLE_EQ(fPane->mMonitorMixSlider->doubleValue(), 2.0);
    EXPECT_EQ(fPane->Preferences()->GetVolume(2), 32);
    EXPECT_EQ(SavedValue("Monitor Mix"), 32);
    auto sent = SetPropertyValues(id, 1004);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), 32);
    fPane->TimerUpdateControls();
    EXPECT_EQ(SetPropertyValues(id, 1004).size(), before + 1);  // nothing differs any more

    fEmulator.Set(id, {"input-gain=41"});
    fPane->TimerUpdateControls();
    EXPECT_EQ(fPane->mInputGainSlider->intValue(), 41);
    EXPECT_EQ(SavedValue("Input Gain"), 41);
    EXPECT_EQ(SetPropertyValues(id, 1002).back(), 41);
}

TEST_F(PaneTest, AValueBeyondASlidersRangeComesBackAsTheRangesEnd) {
    auto id = fEmulator.Plug();
    ASSERT_NE(MakePane(), nullptr);
    fEmulator.Set(id, {"output-volume=200", "monitor-mix=-2000"});  // 12.5 and -125.0: beyond +6 and -64
    fPane->TimerUpdateControls();
    EXPECT_DOUBLE_EQ(fPane->mOutputVolumeSlider->doubleValue(), 6.0);
    EXPECT_DOUBLE_EQ(fPane->mMonitorMixSlider->doubleValue(), -64.0);
    // The slider's end replaces the value and goes back to the device: 6 * 16 = 96 and -64 * 16 =
    // -1024.
    EXPECT_EQ(SetPropertyValues(id, 1003).back(), 96);
    EXPECT_EQ(SetPropertyValues(id, 1004).back(), -1024);
    EXPECT_EQ(fEmulator.GetMixer(id).outputVolume, 96);
    EXPECT_EQ(fEmulator.GetMixer(id).monitorMix, -1024);
}

TEST_F(PaneTest, ACommandClickResetsToZeroAPlainClickDrags) {
    auto id = fEmulator.Plug();
    fEmulator.Set(id, {"input-gain=30", "output-volume=-160"});
    ASSERT_NE(MakePane(), nullptr);
    QWidget *view = fPane->mainView();
    // The mouse positions are taken from the widgets' sizes, so the view needs a size, a visible
    // mixer tab and a round of events to lay it out before rect() is read.
    view->resize(600, 420);
    view->show();
    fPane->mTabView->selectTabViewItemAtIndex(0);
    QApplication::processEvents();

    NSSlider *gain = fPane->mInputGainSlider;
    QPoint middle = gain->rect().center();
    // On Linux the Control key plays Command.
    QTest::mouseClick(gain, Qt::LeftButton, Qt::ControlModifier, middle);
    EXPECT_EQ(gain->intValue(), 0);
    EXPECT_EQ(fPane->Preferences()->GetVolume(0), 0);
    EXPECT_EQ(SavedValue("Input Gain"), 0);
    EXPECT_EQ(SetPropertyValues(id, 1002).back(), 0);

    NSSlider *volume = fPane->mOutputVolumeSlider;
    auto sentBefore = SetPropertyValues(id, 1003).size();
    QPoint knob = volume->rect().center();
    QTest::mousePress(volume, Qt::LeftButton, Qt::NoModifier, knob);
    QTest::mouseMove(volume, knob + QPoint(60, 0));
    QTest::mouseRelease(volume, Qt::LeftButton, Qt::NoModifier, knob + QPoint(60, 0));
    EXPECT_NE(volume->doubleValue(), 0.0);      // not reset
    EXPECT_NE(volume->doubleValue(), -10.0);    // it moved
    EXPECT_GT(SetPropertyValues(id, 1003).size(), sentBefore);
    // Where the drag ends depends on the drawn width, so the expected value is worked out from the
    // slider itself, with the same cut toward zero.
    EXPECT_EQ(fPane->Preferences()->GetVolume(1), static_cast<int>(volume->floatValue() * 16.0f));
}

// Tab reaches the tab bar and the three sliders in order; arrows, Page
// Up/Down and the wheel move a slider by the pane's steps through the same
// action as the mouse, and the stored value keeps the driver's 1/16 dB.
TEST_F(PaneTest, TheKeyboardAndTheWheelMoveEachSliderByItsSteps) {
    auto id = fEmulator.Plug();
    fEmulator.Set(id, {"input-gain=30", "output-volume=-161", "monitor-mix=-656"});
    ASSERT_NE(MakePane(), nullptr);
    QWidget *view = fPane->mainView();
    view->resize(600, 420);
    view->show();
    view->activateWindow();
    QApplication::processEvents();
    // Starting from the tab bar, each Tab in the loop goes on to the next slider, so the table
    // below must keep the tab order.
    fPane->mTabView->setFocus();

    // For volume and mix an arrow is 8 / 16 = 0.5 dB, a page 96 / 16 = 6 dB and a notch 16 / 16 =
    // 1 dB; the gain moves by 1, 6 and 1 whole dB.
    struct Expect {
        NSSlider *slider;
        const char *name;
        int index;
        int arrow, page, notch;  // stored units per arrow press, page key, wheel notch
    } expected[] = {
        {fPane->mInputGainSlider, "Input gain", 0, 1, 6, 1},
        {fPane->mOutputVolumeSlider, "Output volume", 1, 8, 96, 16},
        {fPane->mMonitorMixSlider, "Monitor mix", 2, 8, 96, 16},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.name);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), e.slider);
        EXPECT_EQ(e.slider->accessibleName().toStdString(), e.name);
        const int start = fPane->Preferences()->GetVolume(e.index);
        auto stored = [&] { return fPane->Preferences()->GetVolume(e.index) - start; };
        QTest::keyClick(e.slider, Qt::Key_Right);
        EXPECT_EQ(stored(), e.arrow);
        EXPECT_EQ(SetPropertyValues(id, kPropertyOf[e.index]).back(), start + e.arrow);
        EXPECT_EQ(SavedValue(kKeyOf[e.index]), start + e.arrow);
        // The opposite key undoes the step, so the next check starts from the same value.
        QTest::keyClick(e.slider, Qt::Key_Left);
        EXPECT_EQ(stored(), 0);
        QTest::keyClick(e.slider, Qt::Key_PageUp);
        EXPECT_EQ(stored(), e.page);
        QTest::keyClick(e.slider, Qt::Key_PageDown);
        EXPECT_EQ(stored(), 0);
        // 120 is Qt's angle for one wheel notch. One notch up and then two down leave the slider
        // one notch below the start.
        for (int notches : {1, -2}) {
            QWheelEvent wheel(QPointF(e.slider->rect().center()), QPointF(e.slider->mapToGlobal(e.slider->rect().center())), QPoint(),
                              QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(e.slider, &wheel);
        }
        EXPECT_EQ(stored(), -e.notch);
        // Half a notch at a time, as a fine wheel sends it, adds up.
        for (int half = 0; half < 2; ++half) {
            // Two events of 60 make one full notch up, back to the start; a slider that dropped
            // the half notches would stay one below.
            QWheelEvent wheel(QPointF(e.slider->rect().center()), QPointF(e.slider->mapToGlobal(e.slider->rect().center())), QPoint(),
                              QPoint(0, 60), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(e.slider, &wheel);
        }
        EXPECT_EQ(stored(), 0);
    }
    // Output volume started between steps (-161, -10.0625 dB): its steps keep the sixteenths.
    EXPECT_EQ(fPane->Preferences()->GetVolume(1), -161);
}

// On the About tab Tab reaches the text, then the two links; Return follows the focused
// one. When no browser takes it, the pane says so and the link stays
// unvisited.
TEST_F(PaneTest, TabReachesTheLinksAndReturnFollowsOne) {
    bool browser = false;
    std::vector<std::string> opened;
    // The opener stands in for the real browser and captures locals by reference: flipping browser
    // later changes its answer, and it must be taken out before the test returns, as the last line
    // does.
    NSWorkspace::SetURLOpener([&](const std::string &address) {
        opened.push_back(address);
        return browser;
    });
    ASSERT_NE(MakePane(), nullptr);
    QWidget *view = fPane->mainView();
    view->resize(600, 420);
    view->show();
    view->activateWindow();
    fPane->mTabView->selectTabViewItemAtIndex(1);
    QApplication::processEvents();
    fPane->mTabView->setFocus();
    auto *product = dynamic_cast<VeltoNSWebLink *>(view->findChild<QWidget *>("mProductLink"));
    auto *support = dynamic_cast<VeltoNSWebLink *>(view->findChild<QWidget *>("mSupportLink"));
    ASSERT_NE(product, nullptr);
    ASSERT_NE(support, nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), fPane->mWebText->documentView());  // the about text, to read and scroll
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), product);
    QTest::keyClick(product, Qt::Key_Return);
    EXPECT_EQ(opened, std::vector<std::string>{"https://www.velto.example/cantor"});
    // The opener answered false, so the link is not marked as followed and the pane names the
    // address in its message.
    EXPECT_FALSE(product->beenClicked);
    ASSERT_NE(fPane->LinkProblem(), nullptr);
    EXPECT_EQ(AppKitQt::ToUTF8(fPane->LinkProblem()->stringValue()), "No web browser could open https://www.velto.example/cantor.");
    browser = true;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), support);
    // Space follows a link as Return does. This time the opener answers true, so the link is
    // marked and the earlier message is cleared.
    QTest::keyClick(support, Qt::Key_Space);
    EXPECT_EQ(opened.back(), "https://support.velto.example/");
    EXPECT_TRUE(support->beenClicked);
    EXPECT_EQ(AppKitQt::ToUTF8(fPane->LinkProblem()->stringValue()), "");
    NSWorkspace::SetURLOpener(nullptr);
}

// A lock on the shared settings file that another account keeps held does
// not freeze the pane: a slider's save gives up after a short wait (the
// replaced clock records it), and the next change once the lock is gone
// saves the values.
TEST_F(PaneTest, ALockHeldOnTheSettingsFileDoesNotFreezeTheSliders) {
    ASSERT_NE(MakePane(), nullptr);
    const std::string path = SettingsPath(kPrefAppName);
    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0) << path;
    // flock belongs to the open file, not to the process, so this descriptor can hold up the
    // pane's own save in the same process. A shared lock is enough to keep an exclusive one
    // waiting.
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    const auto pausesBefore = fClock.Pauses().size();
    fPane->mOutputVolumeSlider->setDoubleValue(-3.5);
    fPane->onOutputVolumeSlider(fPane->mOutputVolumeSlider);
    const auto waited = fClock.Pauses().size() - pausesBefore;
    // At least one pause shows that the save did meet the lock; the upper bound keeps the wait
    // short.
    EXPECT_GE(waited, 1u);
    EXPECT_LE(waited, 2u) << "ticks waited on the thread that draws the pane";
    EXPECT_EQ(fPane->Preferences()->GetVolume(1), -56);
    // Closing the one descriptor releases the lock, so the next change is saved: -3.0 * 16 = -48.
    close(holder);
    fPane->mOutputVolumeSlider->setDoubleValue(-3.0);
    fPane->onOutputVolumeSlider(fPane->mOutputVolumeSlider);
    EXPECT_EQ(SavedValue("Output Volume"), -48);
}
