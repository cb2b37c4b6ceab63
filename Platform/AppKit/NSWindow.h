// The window of a top-level widget. One NSWindow per top-level widget, made
// at its first use and released when the widget goes away.
#pragma once
#include <AppKit/NSEvent.h>
#include <Foundation/NSObject.h>

#include <QPointer>
#include <QWidget>

#include <deque>

class NSWindow : public NSObject {
public:
    // The window object of the widget's top-level widget (not owned).
    static NSWindow *windowForWidget(QWidget *widget);
    QWidget *widget() const { return fWidget; }

    // Waits, in the event-tracking run-loop mode, for the window's next mouse
    // event of a type in the mask and takes it from the toolkit's queue. Null
    // when the window goes away or stops being the active one first. The
    // answer is autoreleased.
    NSEvent *nextEventMatchingMask(NSEventMask mask);
    // Forgets mouse events taken from the toolkit but not yet asked for (a
    // new press starts a new tracking).
    void discardPendingEvents();

private:
    friend class NSWindowEventFilter;
    QPointer<QWidget> fWidget;
    std::deque<NSRef<NSEvent>> fPending;
};
