/*
 * Carries view and control behaviour over to the wrapped QWidget. A press enters at
 * DispatchMouseDown() and reaches the virtual mouseDown(), whose base version hands it back to the
 * toolkit. Strings given to callers stay owned by the view or control.
 */
#include "NSView.h"

#include <QAccessible>

#include "AppKitQt.h"
#include "NSWindow.h"

NSRect NSView::bounds() const { return NSMakeRect(0, 0, fWidget->width(), fWidget->height()); }

NSRect NSView::frame() const {
    QRect g = fWidget->geometry();
    return NSMakeRect(g.x(), g.y(), g.width(), g.height());
}

// Goes through screen coordinates, so neither view need contain the other. Point (5,5) in a view
// at screen (100,100) becomes (25,15) in one at (80,90). Fractions are cut off first.
NSPoint NSView::convertPoint(NSPoint point, NSView *fromView) const {
    QPoint p(static_cast<int>(point.x), static_cast<int>(point.y));
    QWidget *from = fromView ? fromView->widget() : fWidget->window();
    QPoint global = from->mapToGlobal(p);
    QPoint local = fWidget->mapFromGlobal(global);
    return NSMakePoint(local.x(), local.y());
}

NSWindow *NSView::window() const { return NSWindow::windowForWidget(fWidget); }

void NSView::setNeedsDisplay(bool flag) {
    fNeedsDisplay = flag;
    if (flag) fWidget->update();
}

CFStringRef NSView::toolTip() const {
    // Each call drops the string returned by the previous one.
    if (fToolTip) CFRelease(fToolTip);
    fToolTip = nullptr;
    QString tip = fWidget->toolTip();
    if (tip.isEmpty()) return nullptr;
    fToolTip = AppKitQt::CreateCFString(tip);
    return fToolTip;
}

void NSView::setToolTip(CFStringRef toolTip) { fWidget->setToolTip(AppKitQt::ToQString(toolTip)); }

void NSView::mouseDown(NSEvent *event) { toolkitMouseDown(event); }

void NSView::DispatchMouseDown(NSEvent *event) {
    // Must precede mouseDown(), which may wait for window events and would otherwise be given
    // leftovers from an earlier press.
    if (NSWindow *w = window()) w->discardPendingEvents();
    AppKitQt::AutoreleaseScope pool;
    mouseDown(event);
}

bool NSControl::sendAction(SEL action, NSObject *target) {
    if (!action || target == nullptr) return false;
    AppKitQt::AutoreleaseScope pool;
    action.perform(target, this);
    return true;
}

NSControl::~NSControl() {
    if (fValueDescription) CFRelease(fValueDescription);
}

void NSControl::setAccessibilityValueDescription(CFStringRef description) {
    // CFEqual needs two non-null strings; the pointer comparison covers both being null.
    if (description == fValueDescription || (description && fValueDescription && CFEqual(description, fValueDescription))) return;
    // Copied now, since the release below may free the old description.
    QString before = AppKitQt::ToQString(fValueDescription);
    if (description) CFRetain(description);
    if (fValueDescription) CFRelease(fValueDescription);
    fValueDescription = description;
    if (!QAccessible::isActive()) return;
    QString after = AppKitQt::ToQString(description);
    QAccessibleValueChangeEvent value(widget(), after);
    QAccessible::updateAccessibility(&value);
    QAccessibleTextUpdateEvent text(widget(), 0, before, after);
    QAccessible::updateAccessibility(&text);
}
