/*
 * Translates Qt's modifier keys into the platform's mask and fills in events from values the
 * caller has worked out.
 */
#include "NSEvent.h"

NSUInteger NSModifierFlagsFromQt(Qt::KeyboardModifiers modifiers) {
    NSUInteger flags = 0;
    // The bits add up: Shift with Control gives 1<<17 | 1<<20, or 0x120000.
    if (modifiers & Qt::ShiftModifier) flags |= NSShiftKeyMask;
    if (modifiers & Qt::ControlModifier) flags |= NSCommandKeyMask;
    if (modifiers & Qt::MetaModifier) flags |= NSControlKeyMask;
    if (modifiers & Qt::AltModifier) flags |= NSAlternateKeyMask;
    return flags;
}

NSEvent *NSEvent::initWithType(NSEventType type, NSPoint locationInWindow, NSUInteger modifierFlags, QMouseEvent *qtEvent) {
    fType = type;
    fLocation = locationInWindow;
    fModifierFlags = modifierFlags;
    fQtEvent = qtEvent;
    return this;
}
