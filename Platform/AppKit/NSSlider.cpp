/*
 * Puts a slider with a double value on top of QSlider's whole-number positions, one position per
 * fIncrement. Values set by code pass through setDoubleValue, which moves the handle without
 * sending the action; moves by the user arrive through valueChanged, update fValue and send it.
 * fSettingPosition tells the two apart, so code that moves the handle silently must set it first.
 */
#include "NSSlider.h"

#include <QVariant>
#include <QWheelEvent>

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
    // While the handle is held, a slider that is not continuous sends nothing; the release sends
    // the action once, even if the value did not change.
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
    // fIncrement is a divisor throughout, so zero and negative values are ignored.
    if (increment > 0) fIncrement = increment;
    UpdatePositions();
}

void NSSlider::setKeyIncrement(double increment) {
    fKeyIncrement = increment > 0 ? increment : 0;
    UpdatePositions();
}

void NSSlider::setPageIncrement(double increment) {
    fPageIncrement = increment > 0 ? increment : 0;
    UpdatePositions();
}

void NSSlider::setDoubleValue(double value) {
    // std::clamp would let NaN through to lround. The bounds are sorted because clamp needs them
    // in order and the minimum may exceed the maximum.
    if (std::isnan(value)) value = fMinValue;
    fValue = std::clamp(value, std::min(fMinValue, fMaxValue), std::max(fMinValue, fMaxValue));
    fSettingPosition = true;
    // Only the handle is rounded: with increment 0.5, a value of 1.3 puts it at position 3 while
    // fValue stays 1.3.
    setValue(static_cast<int>(std::lround(fValue / fIncrement)));
    fSettingPosition = false;
}

// Must follow each change of range or increment. With 0 to 10 in steps of 0.5 the positions are 0
// to 20 and the default page step is 2. setRange may shift the handle, so the flag guards fValue
// and setDoubleValue then places the handle again.
void NSSlider::UpdatePositions() {
    fSettingPosition = true;
    setRange(static_cast<int>(std::lround(std::min(fMinValue, fMaxValue) / fIncrement)),
             static_cast<int>(std::lround(std::max(fMinValue, fMaxValue) / fIncrement)));
    auto positions = [this](double step) { return std::max(1, static_cast<int>(std::lround(step / fIncrement))); };
    setSingleStep(fKeyIncrement > 0 ? positions(fKeyIncrement) : 1);
    setPageStep(fPageIncrement > 0 ? positions(fPageIncrement) : std::max(1, (maximum() - minimum()) / 10));
    fSettingPosition = false;
    setDoubleValue(fValue);
}

void NSSlider::PositionChangedByUser(int position) {
    // Rounding can put the last position past the end: maximum 5 with increment 2 gives position
    // 3, thus 6, which is clamped to 5.
    fValue = std::clamp(position * fIncrement, std::min(fMinValue, fMaxValue), std::max(fMinValue, fMaxValue));
    if (fContinuous || !isSliderDown()) sendAction(action(), target());
}

void NSSlider::wheelEvent(QWheelEvent *event) {
    if (fWheelIncrement <= 0) {
        QSlider::wheelEvent(event);
        return;
    }
    // One notch is 120 eighths of a degree; finer wheels add up to notches.
    QPoint delta = event->angleDelta();
    int eighths = std::abs(delta.x()) > std::abs(delta.y()) ? -delta.x() : delta.y();
    if (event->inverted()) eighths = -eighths;
    fWheelRemainder += eighths;
    // Division truncates toward zero and the rest is kept: 50 then 80 makes one notch with 10 left
    // over.
    int notches = fWheelRemainder / 120;
    fWheelRemainder -= notches * 120;
    event->accept();
    if (notches == 0 || !isEnabled()) return;
    int step = std::max(1, static_cast<int>(std::lround(fWheelIncrement / fIncrement)));
    int target = std::clamp(value() + notches * step, minimum(), maximum());
    // fSettingPosition is not set here, so the action follows as for any move by the user.
    if (target != value()) setValue(target);
}

void NSSlider::awakeFromNib() {
    auto number = [this](const char *name, double fallback) {
        QVariant v = property(name);
        bool ok = false;
        double d = v.toDouble(&ok);
        return v.isValid() && ok ? d : fallback;
    };
    // Fields are assigned directly, so the old value is not clamped to a half-read range;
    // UpdatePositions applies them together at the end. The floor keeps the divisor above zero.
    fIncrement = std::max(number("increment", fIncrement), 1e-9);
    fKeyIncrement = std::max(number("keyIncrement", fKeyIncrement), 0.0);
    fPageIncrement = std::max(number("pageIncrement", fPageIncrement), 0.0);
    fWheelIncrement = std::max(number("wheelIncrement", fWheelIncrement), 0.0);
    fMinValue = number("minValue", fMinValue);
    fMaxValue = number("maxValue", fMaxValue);
    if (property("continuous").isValid()) fContinuous = property("continuous").toBool();
    fValue = number("doubleValue", fMinValue);
    UpdatePositions();
}
