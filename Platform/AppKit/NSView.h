// Views are Qt widgets that also carry the platform's view interface:
//     class NSSlider : public NSQtView<QSlider, NSControl> { ... };
// NSView and NSControl are mixins (not widgets themselves); NSQtView joins
// one to a Qt widget class and routes the toolkit's mouse presses through
// the view's mouseDown:, whose base version is the toolkit's own handling.
// Views belong to their widget tree: the tree destroys them, not release.
// Where a Qt name would collide (window, isEnabled, setEnabled, toolTip,
// setToolTip), the platform's meaning wins on these classes.
#pragma once
#include <AppKit/NSAccessibility.h>
#include <AppKit/NSEvent.h>
#include <AppKit/NSGeometry.h>
#include <AppKit/NSObjCRuntime.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSObject.h>

#include <QMouseEvent>
#include <QWidget>

class NSWindow;

class NSView : public NSObject {
public:
    explicit NSView(QWidget *widget) : fWidget(widget) { NSAccessibilityInstall(); }
    ~NSView() override {
        if (fToolTip) CFRelease(fToolTip);
    }
    QWidget *widget() const { return fWidget; }

    NSRect bounds() const;
    NSRect frame() const;
    // A point from the window's coordinates (fromView null) or another
    // view's into this view's.
    NSPoint convertPoint(NSPoint point, NSView *fromView) const;
    // The view's window (null before the view is in one).
    NSWindow *window() const;
    void setNeedsDisplay(bool flag);
    bool needsDisplay() const { return fNeedsDisplay; }
    // Not owned by the caller; null when the view has none.
    CFStringRef toolTip() const;
    void setToolTip(CFStringRef toolTip);
    bool isEnabled() const { return fWidget->isEnabled(); }
    void setEnabled(bool flag) { fWidget->setEnabled(flag); }

    // The role assistive technology is told: the one set, else the class's own.
    NSAccessibilityRole accessibilityRole() const { return fAccessibilityRole ? fAccessibilityRole : defaultAccessibilityRole(); }
    void setAccessibilityRole(NSAccessibilityRole role) { fAccessibilityRole = role; }  // one of the constants
    // The accessible press action (a link follows itself); false when the
    // view has none.
    virtual bool accessibilityPerformPress() { return false; }
    // A link that has been followed.
    virtual bool accessibilityIsVisited() const { return false; }

    // Runs once the interface file has made the view and set its properties.
    virtual void awakeFromNib() {}
    // The toolkit's mouse-press dispatch arrives here; the base version hands
    // the event to the toolkit's own handling.
    virtual void mouseDown(NSEvent *event);

protected:
    virtual NSAccessibilityRole defaultAccessibilityRole() const { return nullptr; }
    virtual void toolkitMouseDown(NSEvent *event) = 0;
    // A press from the toolkit: starts a new tracking, then mouseDown:.
    void DispatchMouseDown(NSEvent *event);

private:
    QWidget *fWidget;
    bool fNeedsDisplay = false;
    mutable CFStringRef fToolTip = nullptr;
    NSAccessibilityRole fAccessibilityRole = nullptr;
};

// Target/action and values, for controls.
class NSControl : public NSView {
public:
    using NSView::NSView;

    NSObject *target() const { return fTarget; }
    void setTarget(NSObject *target) { fTarget = target; }  // not retained, as on the platform
    SEL action() const { return fAction; }
    void setAction(SEL action) { fAction = action; }
    // Runs the action on the target with this control as sender; false when
    // either is missing.
    bool sendAction(SEL action, NSObject *target);

    virtual double doubleValue() const { return 0; }
    virtual void setDoubleValue(double value) {}
    float floatValue() const { return static_cast<float>(doubleValue()); }
    void setFloatValue(float value) { setDoubleValue(value); }
    int intValue() const { return static_cast<int>(doubleValue()); }
    void setIntValue(int value) { setDoubleValue(value); }
    long integerValue() const { return static_cast<long>(doubleValue()); }
    void setIntegerValue(long value) { setDoubleValue(static_cast<double>(value)); }

    // The text a screen reader speaks for the value (null: the number).
    // Not owned by the caller. A change is sent to assistive technology.
    CFStringRef accessibilityValueDescription() const { return fValueDescription; }
    void setAccessibilityValueDescription(CFStringRef description);
    ~NSControl() override;

private:
    NSObject *fTarget = nullptr;
    SEL fAction;
    CFStringRef fValueDescription = nullptr;
};

template <class QtBase, class Mixin>
class NSQtView : public QtBase, public Mixin {
public:
    explicit NSQtView(QWidget *parent = nullptr) : QtBase(parent), Mixin(static_cast<QWidget *>(this)) {}

    using Mixin::isEnabled;
    using Mixin::setEnabled;
    using Mixin::setToolTip;
    using Mixin::toolTip;
    using Mixin::window;

protected:
    void mousePressEvent(QMouseEvent *event) override {
        NSRef<NSEvent> e(NSAlloc<NSEvent>()->initWithType(
            event->button() == Qt::LeftButton ? NSLeftMouseDown : NSRightMouseDown, WindowLocation(event),
            NSModifierFlagsFromQt(event->modifiers()), event));
        this->DispatchMouseDown(e.get());
    }
    void toolkitMouseDown(NSEvent *event) override {
        if (event->qtMouseEvent()) QtBase::mousePressEvent(event->qtMouseEvent());
    }

private:
    NSPoint WindowLocation(QMouseEvent *event) {
        QPointF p = QWidget::mapTo(QWidget::window(), event->position().toPoint());
        return NSMakePoint(p.x(), p.y());
    }
};
