// Mouse and key events as the platform hands them to views. On Linux the
// Control key plays the Command key: Qt's ControlModifier is reported as
// NSCommandKeyMask (and the Meta key as NSControlKeyMask).
#pragma once
#include <AppKit/NSGeometry.h>
#include <Foundation/NSObject.h>

#include <Qt>

class QMouseEvent;
class QWidget;

typedef unsigned long NSUInteger;

enum NSEventType {
    NSLeftMouseDown = 1,
    NSLeftMouseUp = 2,
    NSRightMouseDown = 3,
    NSRightMouseUp = 4,
    NSMouseMoved = 5,
    NSLeftMouseDragged = 6,
    NSKeyDown = 10,
    NSKeyUp = 11,
};

enum : NSUInteger {
    NSLeftMouseDownMask = 1UL << NSLeftMouseDown,
    NSLeftMouseUpMask = 1UL << NSLeftMouseUp,
    NSLeftMouseDraggedMask = 1UL << NSLeftMouseDragged,
};
typedef NSUInteger NSEventMask;

enum : NSUInteger {
    NSShiftKeyMask = 1UL << 17,
    NSControlKeyMask = 1UL << 18,
    NSAlternateKeyMask = 1UL << 19,
    NSCommandKeyMask = 1UL << 20,
};

NSUInteger NSModifierFlagsFromQt(Qt::KeyboardModifiers modifiers);

class NSEvent : public NSObject {
public:
    // A new event (the caller owns it). The Qt event, when given, is the one
    // the toolkit's own handling takes; it is valid only during its dispatch.
    NSEvent *initWithType(NSEventType type, NSPoint locationInWindow, NSUInteger modifierFlags, QMouseEvent *qtEvent = nullptr);
    NSEventType type() const { return fType; }
    NSUInteger modifierFlags() const { return fModifierFlags; }
    NSPoint locationInWindow() const { return fLocation; }
    QMouseEvent *qtMouseEvent() const { return fQtEvent; }

private:
    NSEventType fType = NSLeftMouseDown;
    NSUInteger fModifierFlags = 0;
    NSPoint fLocation;
    QMouseEvent *fQtEvent = nullptr;
};
