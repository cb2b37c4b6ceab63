/*
 * Keeps a floating-point value beside a Qt slider whose integer positions are multiples of the
 * increment. A value set by code is clamped and rounded to the nearest position, while a move by
 * the user arrives through valueChanged and replaces the stored value. Both kinds of move raise
 * that same signal, so fSettingPosition marks those made by code and keeps them from changing the
 * value or sending the action.
 */
#include "NSSlider.h"

#include <QVariant>

#include <algorithm>
#include <cmath>

#include "AppKitQt.h"

NSSlider::NSSlider(QWidget *parent) : NSQtView(parent) {
    setOrientation(Qt::Horizontal);
    setFocusPolicy(Qt::StrongFocus);
    UpdatePositions();
    connect(this, &QAbstractSlider::valueChanged, [this](int position) {
        if (!fSettingPosition) PositionChangedByUser(position);
    });
    connect(this, &QAbstractSlider::sliderPressed, [this] { fTracking = std::make_unique<AppKitQt::EventTrackingScope>(); });
    connect(this, &QAbstractSlider::sliderReleased, [this] {
        fTracking.reset();
        if (!fContinuous) sendAction(action(), target());
    });
}

NSSlider::~NSSlider() = default;

void NSSlider::setMinValue(double value) {
    fMinValue = value;
    UpdatePositions();
}

void NSSlider::setMaxValue(double value) {
    fMaxValue = value;
    UpdatePositions();
}

void NSSlider::setIncrement(double increment) {
    if (increment > 0) fIncrement = increment;
    UpdatePositions();
}

// The knob only approximates the stored value: with an increment of 0.25, 0.6 stays 0.6 while the
// knob goes to position 2. NaN has no order to clamp by, so it becomes the minimum.
void NSSlider::setDoubleValue(double value) {
    if (std::isnan(value)) value = fMinValue;
    fValue = std::clamp(value, std::min(fMinValue, fMaxValue), std::max(fMinValue, fMaxValue));
    fSettingPosition = true;
    setValue(static_cast<int>(std::lround(fValue / fIncrement)));
    fSettingPosition = false;
}

void NSSlider::UpdatePositions() {
    // A narrower range can make Qt move the knob and emit valueChanged; unguarded, that would
    // overwrite fValue with a rounded position.
    fSettingPosition = true;
    setRange(static_cast<int>(std::lround(std::min(fMinValue, fMaxValue) / fIncrement)),
             static_cast<int>(std::lround(std::max(fMinValue, fMaxValue) / fIncrement)));
    setSingleStep(1);
    setPageStep(std::max(1, (maximum() - minimum()) / 10));
    fSettingPosition = false;
    setDoubleValue(fValue);
}

void NSSlider::PositionChangedByUser(int position) {
    fValue = std::clamp(position * fIncrement, std::min(fMinValue, fMaxValue), std::max(fMinValue, fMaxValue));
    // Keyboard steps come with the knob up and act at once; a drag with fContinuous off waits for
    // sliderReleased.
    if (fContinuous || !isSliderDown()) sendAction(action(), target());
}

void NSSlider::awakeFromNib() {
    auto number = [this](const char *name, double fallback) {
        QVariant v = property(name);
        bool ok = false;
        double d = v.toDouble(&ok);
        return v.isValid() && ok ? d : fallback;
    };
    // The floor keeps the divisor used for positions above zero.
    fIncrement = std::max(number("increment", fIncrement), 1e-9);
    fMinValue = number("minValue", fMinValue);
    fMaxValue = number("maxValue", fMaxValue);
    if (property("continuous").isValid()) fContinuous = property("continuous").toBool();
    fValue = number("doubleValue", fMinValue);
    UpdatePositions();
}
