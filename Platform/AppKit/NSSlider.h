// A slider with a continuous floating-point value clamped to its range.
//
// The range and step come from the interface file as dynamic properties
// (stdset="0"): "minValue", "maxValue" (doubles), "increment" (the value of
// one keyboard or position step; 1 when absent), "continuous" (bool: the
// action is sent while dragging, the default) and "action" (the owner's
// selector name, wired when the file is loaded). The Qt slider's integer
// positions are steps of the increment; the value itself is kept exactly
// as set (clamped), so a value between steps reads back unchanged.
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
    bool isContinuous() const { return fContinuous; }
    void setContinuous(bool flag) { fContinuous = flag; }

    double doubleValue() const override { return fValue; }
    void setDoubleValue(double value) override;

    void awakeFromNib() override;

private:
    void UpdatePositions();
    void PositionChangedByUser(int position);

    double fMinValue = 0;
    double fMaxValue = 1;
    double fIncrement = 1;
    double fValue = 0;
    bool fContinuous = true;
    bool fSettingPosition = false;
    std::unique_ptr<AppKitQt::EventTrackingScope> fTracking;
};
