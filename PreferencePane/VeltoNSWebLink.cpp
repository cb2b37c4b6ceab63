/*
 * Turns a text field into an underlined link whose colour follows two flags: pressed with the
 * pointer inside, and already followed. Both ways of creating it end in the same initialisation,
 * which styles the text and clears the flags. A mouse press runs its own event loop until the
 * button is released; a key press goes straight to following the link. Either way the field's
 * action is sent first, then the tooltip's address is opened.
 */
#include "VeltoNSWebLink.h"

#include <AppKit/AppKitQt.h>
#include <AppKit/NSURL.h>
#include <AppKit/NSWindow.h>
#include <AppKit/NSWorkspace.h>

#include <QKeyEvent>

namespace {
// The caller owns the result; the static variables below keep each colour for the life of the
// process.
NSColor *KeptColor(CGFloat red, CGFloat green, CGFloat blue) {
    return static_cast<NSColor *>(NSAlloc<NSColor>()->initWithCalibratedRed(red, green, blue, 1.0));
}
}  // namespace

NSColor *VeltoNSWebLinkColors::colorNormal() {
    static NSColor *color = KeptColor(0.1, 0.1, 1.0);
    return color;
}

NSColor *VeltoNSWebLinkColors::colorTracking() {
    static NSColor *color = KeptColor(0.3, 0.3, 1.0);
    return color;
}

NSColor *VeltoNSWebLinkColors::colorVisited() {
    static NSColor *color = KeptColor(0.1, 0.1, 0.6);
    return color;
}

VeltoNSWebLink::VeltoNSWebLink(QWidget *parent) : NSTextField(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

VeltoNSWebLink *VeltoNSWebLink::initWithFrame(NSRect frame) {
    // Fractions are cut off, so an origin of 10.7 becomes 10.
    setGeometry(static_cast<int>(frame.origin.x), static_cast<int>(frame.origin.y), static_cast<int>(frame.size.width),
                static_cast<int>(frame.size.height));
    finishInitialization();
    return this;
}

void VeltoNSWebLink::awakeFromNib() { finishInitialization(); }

void VeltoNSWebLink::finishInitialization() {
    setAttributedStringValue(hyperlink());
    beenClicked = false;
    beingClicked = false;
    updateLinkColor();
}

NSAttributedString *VeltoNSWebLink::hyperlink() {
    // Any attributed text already set takes precedence over the plain label text.
    CFStringRef text = AppKitQt::CreateCFString(attributedStringValue() ? AppKitQt::ToQString(attributedStringValue()->string()) : QLabel::text());
    auto *link = static_cast<NSMutableAttributedString *>(NSAlloc<NSMutableAttributedString>()->initWithString(text));
    CFRelease(text);
    if (link == nullptr) return nullptr;
    CFRange all = CFRangeMake(0, link->length());
    int single = NSUnderlineStyleSingle;
    CFNumberRef underline = CFNumberCreate(nullptr, kCFNumberIntType, &single);
    link->addAttribute(NSUnderlineStyleAttributeName, underline, all);
    CFRelease(underline);
    if (CFStringRef address = toolTip()) link->addAttribute(NSLinkAttributeName, address, all);
    return static_cast<NSAttributedString *>(link->autorelease());
}

void VeltoNSWebLink::updateLinkColor() {
    // Being pressed outranks having been visited, so a visited link still shows the tracking
    // colour while held.
    setTextColor(beingClicked  ? VeltoNSWebLinkColors::colorTracking()
                 : beenClicked ? VeltoNSWebLinkColors::colorVisited()
                               : VeltoNSWebLinkColors::colorNormal());
}

void VeltoNSWebLink::mouseDown(NSEvent *event) {
    setTextColor(VeltoNSWebLinkColors::colorTracking());
    beingClicked = false;
    // Starts true, so a press that gets no further event counts as a click.
    bool inside = true;
    NSWindow *w = window();
    while (w) {
        NSEvent *next = w->nextEventMatchingMask(NSLeftMouseUpMask | NSLeftMouseDraggedMask);
        if (next == nullptr) break;
        NSPoint p = convertPoint(next->locationInWindow(), nullptr);
        inside = NSPointInRect(p, bounds());
        // Dragging out and back in switches the colour each time; the last position decides
        // whether the link is followed.
        beingClicked = inside;
        if (next->type() == NSLeftMouseUp) break;
        updateLinkColor();
    }
    // Cleared before the final colour update, or the link would keep its tracking colour.
    beingClicked = false;
    if (inside) Follow();
    updateLinkColor();
}

void VeltoNSWebLink::Follow() {
    beenClicked = true;
    sendAction(action(), target());
    // The tooltip is read afresh here, so a later change of address takes effect without
    // rebuilding the text.
    if (CFStringRef address = toolTip()) NSWorkspace::sharedWorkspace()->openURL(NSURL::URLWithString(address));
}

void VeltoNSWebLink::keyPressEvent(QKeyEvent *event) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter && event->key() != Qt::Key_Space) {
        NSTextField::keyPressEvent(event);
        return;
    }
    AppKitQt::AutoreleaseScope pool;
    Follow();
    updateLinkColor();
}
