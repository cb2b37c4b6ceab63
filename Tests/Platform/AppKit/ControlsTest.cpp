// Sliders, text fields, attributed strings, the workspace and the window's
// event tracking.
#include <AppKit/AppKit.h>
#include <Foundation/NSAutoreleasePool.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "AppKitTestSupport.h"

namespace {

// Drives the controls and the window the way a user or a caller would and checks what they report
// back. Owner is the slider's target: its action appends the slider's value and the run loop mode
// at that moment, so a test can count the actions sent and see the mode each one ran in. The text
// field, workspace and window tests do without it and read results from the objects or from a
// recording callback.
class Owner : public NSObject {
public:
    void onSlider(NSObject *sender) {
        auto *slider = dynamic_cast<NSSlider *>(sender);
        // A sender that is no slider records a number far outside the range used, so the test
        // fails on the value instead of crashing.
        values.push_back(slider ? slider->doubleValue() : -12345);
        // The mode has to be read inside the action, since it changes back once the knob is let
        // go.
        modes.push_back(AppKitQt::ToUTF8(AppKitQt::CurrentRunLoopMode()));
    }
    std::vector<double> values;
    std::vector<std::string> modes;
};

struct SliderCase {
    double min, max, increment, set, expected;
};

}  // namespace

TEST(AppKitSlider, ValueIsClampedToTheRangeAndKeptBetweenSteps) {
    // With a step of 0.0625, -0.03 lies between two steps and must come back unchanged, while -50
    // is raised to -41 and 3 is lowered to 0.
    const SliderCase cases[] = {
        {-41, 0, 0.0625, -41.0, -41.0}, {-41, 0, 0.0625, -50, -41}, {-41, 0, 0.0625, 3, 0},
        {-41, 0, 0.0625, -0.03, -0.03}, {0, 47, 1, 15.9, 15.9},     {0, 47, 1, 99, 47},
    };
    for (const auto &c : cases) {
        NSSlider slider;
        slider.setIncrement(c.increment);
        slider.setMinValue(c.min);
        slider.setMaxValue(c.max);
        slider.setDoubleValue(c.set);
        EXPECT_DOUBLE_EQ(slider.doubleValue(), c.expected) << c.set;
        EXPECT_FLOAT_EQ(slider.floatValue(), static_cast<float>(c.expected));
        // The cast drops the fraction towards zero, so 15.9 gives 15 and -0.03 gives 0.
        EXPECT_EQ(slider.intValue(), static_cast<int>(c.expected));
    }
}

TEST(AppKitSlider, KeysAndDragsSendTheActionSettingValuesDoesNot) {
    Owner *owner = NSAlloc<Owner>();
    QWidget window;
    // Allocated on the heap because the parent widget deletes its children.
    auto *slider = new NSSlider(&window);
    slider->setIncrement(0.0625);
    slider->setMinValue(-2);
    slider->setMaxValue(2);
    slider->setTarget(owner);
    slider->setAction(SEL(&Owner::onSlider));
    slider->resize(200, 30);
    window.show();
    // A value set from code sends no action, so the owner's list must still be empty.
    slider->setDoubleValue(1);
    EXPECT_TRUE(owner->values.empty());

    slider->setFocus();
    // One key press moves one increment: 1 + 0.0625 = 1.0625.
    QTest::keyClick(slider, Qt::Key_Right);
    ASSERT_EQ(owner->values.size(), 1u);
    EXPECT_DOUBLE_EQ(owner->values[0], 1.0625);
    EXPECT_EQ(owner->modes[0], "kCFRunLoopDefaultMode");

    // While the knob is held the run loop is in the tracking mode.
    slider->setSliderDown(true);
    // Two steps down give 1.0625 - 2 * 0.0625 = 0.9375, and each sends its own action, which makes
    // three with the key press.
    slider->triggerAction(QAbstractSlider::SliderSingleStepSub);
    slider->triggerAction(QAbstractSlider::SliderSingleStepSub);
    ASSERT_EQ(owner->modes.size(), 3u);
    EXPECT_EQ(owner->modes.back(), "NSEventTrackingRunLoopMode");
    // Letting go ends the tracking mode.
    slider->setSliderDown(false);
    EXPECT_TRUE(CFEqual(AppKitQt::CurrentRunLoopMode(), NSDefaultRunLoopMode));
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 0.9375);
    EXPECT_EQ(owner->values.size(), 3u);  // a continuous slider sends nothing more at the release

    slider->setEnabled(false);
    EXPECT_FALSE(slider->isEnabled());
    owner->release();
}

TEST(AppKitTextField, AttributedTextIsUnderlinedInItsColourAndKeepsItsLink) {
    NSRef<NSAutoreleasePool> pool(NSAlloc<NSAutoreleasePool>()->init());
    NSTextField field;
    NSMutableAttributedString *text = static_cast<NSMutableAttributedString *>(NSAlloc<NSMutableAttributedString>()->initWithString(CFSTR("a<b")));
    int one = 1;
    // CFNumberCreate copies the integer, so the local variable need not outlive the call.
    CFNumberRef underline = CFNumberCreate(nullptr, kCFNumberIntType, &one);
    // The range covers all three characters of "a<b", so the markup needs just one underlined run.
    text->addAttribute(NSUnderlineStyleAttributeName, underline, CFRangeMake(0, 3));
    text->addAttribute(NSLinkAttributeName, CFSTR("https://example.org/"), CFRangeMake(0, 3));
    CFRelease(underline);
    // 0.1 * 255 is 25.5, which rounds to 26, or 1a in hex; hence #1a1aff below.
    field.setTextColor(NSColor::colorWithCalibratedRed(0.1, 0.1, 1.0, 1.0));
    field.setAttributedStringValue(text);
    text->release();

    // The label shows rich text, so the "<" must be escaped. The link does not appear in the
    // markup and is read back from the attributed string instead.
    EXPECT_EQ(field.text(), QStringLiteral("<span style=\"color:#1a1aff\"><u>a&lt;b</u></span>"));
    EXPECT_TRUE(CFEqual(field.stringValue(), CFSTR("a<b")));
    auto names = field.attributedStringValue()->attributeNamesAtIndex(1);
    // The names are expected in the order in which the attributes were added.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(CFEqual(names[0], NSUnderlineStyleAttributeName));
    EXPECT_TRUE(CFEqual(names[1], NSLinkAttributeName));
    // Index 3 is one past the last character and yields null.
    EXPECT_EQ(field.attributedStringValue()->attributeAtIndex(NSLinkAttributeName, 3), nullptr);

    // A plain string replaces the attributed one completely, so nothing of the link or underline
    // remains.
    field.setStringValue(CFSTR("plain"));
    EXPECT_EQ(field.text(), QStringLiteral("plain"));
    EXPECT_EQ(field.attributedStringValue(), nullptr);
}

TEST(AppKitWorkspace, OpensAddressesThroughTheReplaceableOpener) {
    NSRef<NSAutoreleasePool> pool(NSAlloc<NSAutoreleasePool>()->init());
    std::vector<std::string> opened;
    // The opener captures a local vector by reference, so it has to be taken out again before the
    // test ends.
    NSWorkspace::SetURLOpener([&](const std::string &address) {
        opened.push_back(address);
        return true;
    });
    EXPECT_TRUE(NSWorkspace::sharedWorkspace()->openURL(NSURL::URLWithString(CFSTR("https://example.org/a?b=c"))));
    // A null URL is refused before the opener is called, which is why a single address is
    // recorded.
    EXPECT_FALSE(NSWorkspace::sharedWorkspace()->openURL(nullptr));
    NSWorkspace::SetURLOpener(nullptr);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/a?b=c"});
}

TEST(AppKitWindow, NextEventTakesTheWindowsMouseEventsInTrackingMode) {
    NSRef<NSAutoreleasePool> pool(NSAlloc<NSAutoreleasePool>()->init());
    QWidget top;
    auto *child = new QWidget(&top);
    // The child's offset turns its local point (5, 6) into (15, 26) in the window, the location
    // expected from the event.
    child->setGeometry(10, 20, 50, 50);
    top.resize(100, 100);
    top.show();
    NSWindow *window = NSWindow::windowForWidget(child);
    EXPECT_EQ(window, NSWindow::windowForWidget(&top));
    // A drag, then a release, queued before the tracking starts.
    QCoreApplication::postEvent(child, new QMouseEvent(QEvent::MouseMove, QPointF(5, 6), QPointF(15, 26), Qt::NoButton,
                                                       Qt::LeftButton, Qt::ControlModifier));
    QCoreApplication::postEvent(child, new QMouseEvent(QEvent::MouseButtonRelease, QPointF(7, 8), QPointF(17, 28), Qt::LeftButton,
                                                       Qt::NoButton, Qt::NoModifier));
    // The mask admits both events, so getting the drag shows that queue order is kept.
    NSEvent *drag = window->nextEventMatchingMask(NSLeftMouseUpMask | NSLeftMouseDraggedMask);
    ASSERT_NE(drag, nullptr);
    EXPECT_EQ(drag->type(), NSLeftMouseDragged);
    EXPECT_EQ(drag->modifierFlags(), NSCommandKeyMask);  // Control plays Command
    EXPECT_EQ(drag->locationInWindow().x, 15);
    // 20 + 6 = 26: y is counted from the top, as in Qt.
    EXPECT_EQ(drag->locationInWindow().y, 26);
    NSEvent *up = window->nextEventMatchingMask(NSLeftMouseUpMask);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->type(), NSLeftMouseUp);
}
