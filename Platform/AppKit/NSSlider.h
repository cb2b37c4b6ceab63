// A slider with a continuous floating-point value clamped to its range.
//
// The range and step come from the interface file as dynamic properties
// (stdset="0"): "minValue", "maxValue" (doubles), "increment" (the value of
// one position step, the value's resolution; 1 when absent),
// "keyIncrement" (an arrow key's step; one position when absent),
// "pageIncrement" (Page Up/Down; a tenth of the range when absent),
// "wheelIncrement" (one notch of the wheel; the toolkit's own wheel steps
// when absent), "continuous" (bool: the action is sent while dragging, the
// default) and "action" (the owner's selector name, wired when the file is
// loaded). The Qt slider's integer positions are steps of the increment;
// the value itself is kept exactly as set (clamped), so a value between
// steps reads back unchanged, and a key or notch moves it by whole steps.
// While the user drags the knob the main run loop is in the event-tracking
// mode.
#pragma once
#include <AppKit/NSView.h>

#include <QSlider>

#include <memory>

namespace AppKitQt {
class EventTrackingScope;
}

class NSSlider : public NSQtView<QSlider, NSControl> {
public:
    explicit NSSlider(QWidget *parent = nullptr);
    ~NSSlider() override;

    double minValue() const { return fMinValue; }
    double maxValue() const { return fMaxValue; }
    void setMinValue(double value);
    void setMaxValue(double value);
    double increment() const { return fIncrement; }
    void setIncrement(double increment);
    // Steps of the keyboard and the wheel, in the value's units (0: the defaults).
    double keyIncrement() const { return fKeyIncrement; }
    void setKeyIncrement(double increment);
    double pageIncrement() const { return fPageIncrement; }
    void setPageIncrement(double increment);
    double wheelIncrement() const { return fWheelIncrement; }
    void setWheelIncrement(double increment) { fWheelIncrement = increment > 0 ? increment : 0; }
    bool isContinuous() const { return fContinuous; }
    void setContinuous(bool flag) { fContinuous = flag; }

    double doubleValue() const override { return fValue; }
    void setDoubleValue(double value) override;

    void awakeFromNib() override;

protected:
    void wheelEvent(QWheelEvent *event) override;
    NSAccessibilityRole defaultAccessibilityRole() const override { return NSAccessibilitySliderRole; }

private:
    void UpdatePositions();
    void PositionChangedByUser(int position);

    double fMinValue = 0;
    double fMaxValue = 1;
    double fIncrement = 1;
    double fKeyIncrement = 0;
    double fPageIncrement = 0;
    double fWheelIncrement = 0;
    int fWheelRemainder = 0;  // eighths of a degree not yet a whole notch
    double fValue = 0;
    bool fContinuous = true;
    bool fSettingPosition = false;
    std::unique_ptr<AppKitQt::EventTrackingScope> fTracking;
};
