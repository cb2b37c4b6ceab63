// The views' accessible interfaces, made by a factory that Qt asks before
// its own: text fields expose their text (and their role), sliders their
// value in their own units, with the value description as its text.
#include "NSAccessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <algorithm>

#include "AppKitQt.h"
#include "NSSlider.h"
#include "NSTextField.h"

const NSAccessibilityRole NSAccessibilityStaticTextRole = CFSTR("AXStaticText");
const NSAccessibilityRole NSAccessibilityLinkRole = CFSTR("AXLink");
const NSAccessibilityRole NSAccessibilitySliderRole = CFSTR("AXSlider");
const NSAccessibilityRole NSAccessibilityStatusRole = CFSTR("AXStatus");

namespace {

// CFEqual must not be given null, so a missing role is answered first. Roles are compared by
// content, and one that matches none of the tests reads as static text.
QAccessible::Role QtRole(NSAccessibilityRole role) {
    if (role == nullptr) return QAccessible::Client;
    if (CFEqual(role, NSAccessibilityLinkRole)) return QAccessible::Link;
    if (CFEqual(role, NSAccessibilitySliderRole)) return QAccessible::Slider;
    if (CFEqual(role, NSAccessibilityStatusRole)) return QAccessible::StatusBar;
    return QAccessible::StaticText;
}

// A read-only text without selection or caret: all a label or a value's
// description needs.
class PlainTextAccess : public QAccessibleTextInterface {
public:
    virtual QString PlainText() const = 0;

    void selection(int, int *start, int *end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    // A negative or too large end means the end of the text. End is settled before start because
    // start is clamped against it: for "-10.0 dB" (8 characters), 4 and -1 give "0 dB", and a
    // start of 12 becomes 8 and gives an empty string.
    QString text(int start, int end) const override {
        QString all = PlainText();
        if (end < 0 || end > all.size()) end = static_cast<int>(all.size());
        start = std::clamp(start, 0, end);
        return all.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(PlainText().size()); }
    QRect characterRect(int) const override { return QRect(); }
    // -1 says that no character lies at the point; the text has no geometry to offer, as with the
    // empty rectangle above.
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    // The whole text is reported as one run without attributes, so a caller stepping from run to
    // run reaches the end in one step.
    QString attributes(int, int *start, int *end) const override {
        *start = 0;
        *end = characterCount();
        return QString();
    }
};

// Reads the field afresh on each query and keeps no copy of its text or role. The field pointer is
// not owned.
class TextFieldAccess : public QAccessibleWidget, public PlainTextAccess {
public:
    explicit TextFieldAccess(NSTextField *field) : QAccessibleWidget(field, QtRole(field->accessibilityRole())), fField(field) {}

    QString PlainText() const override { return AppKitQt::ToQString(fField->stringValue()); }
    QAccessible::Role role() const override { return QtRole(fField->accessibilityRole()); }  // it may be set later
    // A field without an accessible name is named by its own text, while its value is the text
    // even when a name is set.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && fField->accessibleName().isEmpty()) return PlainText();
        if (t == QAccessible::Value) return PlainText();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (fField->accessibilityIsVisited()) s.traversed = true;
        return s;
    }
    // Press is offered only while the role is a link. doAction tests the same condition, so a
    // press on any other field goes to the base class.
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (IsLink()) names.prepend(pressAction());
        return names;
    }
    void doAction(const QString &name) override {
        if (name == pressAction() && IsLink()) fField->accessibilityPerformPress();
        else QAccessibleWidget::doAction(name);
    }
    // The result is a bare void pointer, and with several base classes each base may sit at its
    // own address. The cast to the exact interface asked for is what makes the pointer usable.
    void *interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

private:
    bool IsLink() const { return role() == QAccessible::Link; }
    NSTextField *fField;
};

// Offers one slider both as a number, through the value interface, and as read-only text, through
// PlainText.
class SliderAccess : public QAccessibleWidget, public QAccessibleValueInterface, public PlainTextAccess {
public:
    explicit SliderAccess(NSSlider *slider) : QAccessibleWidget(slider, QAccessible::Slider), fSlider(slider) {}

    // Without a description the number itself is the text, in QString's default six significant
    // digits: 0.1234567 reads "0.123457".
    QString PlainText() const override {
        CFStringRef description = fSlider->accessibilityValueDescription();
        return description ? AppKitQt::ToQString(description) : QString::number(fSlider->doubleValue());
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return PlainText();
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override { return fSlider->doubleValue(); }
    // The value is stored before the action is sent, so a target that reads the slider back finds
    // the new value.
    void setCurrentValue(const QVariant &value) override {
        fSlider->setDoubleValue(value.toDouble());
        fSlider->sendAction(fSlider->action(), fSlider->target());
    }
    QVariant maximumValue() const override { return fSlider->maxValue(); }
    QVariant minimumValue() const override { return fSlider->minValue(); }
    // Qt's single step counts integer positions, and the increment scales it to the slider's
    // units: a step of 5 with an increment of 0.1 gives 0.5.
    QVariant minimumStepSize() const override { return fSlider->singleStep() * fSlider->increment(); }

    QStringList actionNames() const override {
        return QStringList{increaseAction(), decreaseAction()} + QAccessibleWidget::actionNames();
    }
    // Steps go through Qt's own slider actions, not through setCurrentValue.
    void doAction(const QString &name) override {
        if (name == increaseAction()) fSlider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        else if (name == decreaseAction()) fSlider->triggerAction(QAbstractSlider::SliderSingleStepSub);
        else QAccessibleWidget::doAction(name);
    }
    void *interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface *>(this);
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

private:
    NSSlider *fSlider;
};

// The class name Qt passes is ignored: the dynamic casts also match subclasses. Null for any other
// object lets Qt go on to its other factories, and Qt takes over the interface returned here.
QAccessibleInterface *MakeInterface(const QString &, QObject *object) {
    auto *widget = qobject_cast<QWidget *>(object);
    if (widget == nullptr) return nullptr;
    if (auto *slider = dynamic_cast<NSSlider *>(widget)) return new SliderAccess(slider);
    if (auto *field = dynamic_cast<NSTextField *>(widget)) return new TextFieldAccess(field);
    return nullptr;
}

}  // namespace

void NSAccessibilityInstall() {
    // The static's initialiser runs once, however often this is called; the comma gives the void
    // call a value to initialise it with.
    static const bool installed = (QAccessible::installFactory(MakeInterface), true);
    (void)installed;
}
