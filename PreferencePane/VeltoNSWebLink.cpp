/*
 * Draws a text field as a link and follows it by mouse, keyboard or accessibility press. The three
 * ways meet in Follow, which sends the field's action, opens the tooltip's address and records the
 * visit in beenClicked. mouseDown runs its own event loop until the button is released, with
 * beingClicked telling whether the pointer is over the text. updateLinkColor derives the colour
 * from those two flags, so it is called after they change.
 */
#include "VeltoNSWebLink.h"

#include <AppKit/AppKitQt.h>
#include <AppKit/NSURL.h>
#include <AppKit/NSWindow.h>
#include <AppKit/NSWorkspace.h>

#include <QKeyEvent>
#include <QPainter>
#include <QStyle>

namespace {
// Returns an owned colour that the callers keep in a static for the life of the process, so it is
// not released.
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
    setFocusPolicy(Qt::TabFocus);
    setMouseTracking(true);  // the pointing hand follows the text, not the row
    // As wide as its text: a layout does not stretch it over the row.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setMargin(2);  // room for the focus ring around the text
}

// The text's size is placed in the area inside the margins by the field's alignment, mirrored for
// right-to-left layouts, then clipped so that text too long for the field has no hit area outside
// it.
QRect VeltoNSWebLink::textRect() const {
    QString text = AppKitQt::ToQString(stringValue());
    QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QSize size = fontMetrics().size(0, text);
    return QStyle::alignedRect(layoutDirection(), QStyle::visualAlignment(layoutDirection(), alignment()), size, area)
        .intersected(area);
}

void VeltoNSWebLink::mouseMoveEvent(QMouseEvent *event) {
    setCursor(textRect().contains(event->position().toPoint()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
    NSTextField::mouseMoveEvent(event);
}

void VeltoNSWebLink::paintEvent(QPaintEvent *event) {
    NSTextField::paintEvent(event);
    if (!hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    // The ring lies 2 pixels outside the text but stays 1 pixel inside the widget, because a pen 2
    // wide reaches 1 pixel to each side of its path and would otherwise be cut off at the edge.
    painter.drawRoundedRect(QRectF(textRect()).adjusted(-2, -2, 2, 2).intersected(QRectF(rect()).adjusted(1, 1, -1, -1)), 3, 3);
}

VeltoNSWebLink *VeltoNSWebLink::initWithFrame(NSRect frame) {
    setGeometry(static_cast<int>(frame.origin.x), static_cast<int>(frame.origin.y), static_cast<int>(frame.size.width),
                static_cast<int>(frame.size.height));
    finishInitialization();
    return this;
}

void VeltoNSWebLink::awakeFromNib() { finishInitialization(); }

// Puts the link back to unvisited as well as rebuilding its text, so calling it again forgets an
// earlier visit.
void VeltoNSWebLink::finishInitialization() {
    setAttributedStringValue(hyperlink());
    beenClicked = false;
    beingClicked = false;
    updateLinkColor();
}

// Takes the attributed text when there is one and the label's plain text otherwise. The result is
// autoreleased, so a caller that wants to keep it must retain it.
NSAttributedString *VeltoNSWebLink::hyperlink() {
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

// Tracking wins over visited: a visited link under a held button shows the tracking colour until
// it is released or the pointer leaves the text.
void VeltoNSWebLink::updateLinkColor() {
    setTextColor(beingClicked  ? VeltoNSWebLinkColors::colorTracking()
                 : beenClicked ? VeltoNSWebLinkColors::colorVisited()
                               : VeltoNSWebLinkColors::colorNormal());
}

void VeltoNSWebLink::mouseDown(NSEvent *event) {
    NSPoint pressed = convertPoint(event->locationInWindow(), nullptr);
    if (!textRect().contains(QPoint(static_cast<int>(pressed.x), static_cast<int>(pressed.y)))) return;  // beside the text
    setTextColor(VeltoNSWebLinkColors::colorTracking());
    beingClicked = false;
    bool inside = true;
    NSWindow *w = window();
    // Takes mouse events itself until the button goes up. Each drag recomputes inside, so leaving
    // the text and coming back before the release still counts as a click.
    while (w) {
        NSEvent *next = w->nextEventMatchingMask(NSLeftMouseUpMask | NSLeftMouseDraggedMask);
        if (next == nullptr) break;
        NSPoint p = convertPoint(next->locationInWindow(), nullptr);
        inside = textRect().contains(QPoint(static_cast<int>(p.x), static_cast<int>(p.y)));
        beingClicked = inside;
        if (next->type() == NSLeftMouseUp) break;
        updateLinkColor();
    }
    // Cleared before Follow, so that the last updateLinkColor picks visited or normal and not the
    // tracking colour.
    beingClicked = false;
    if (inside) Follow();
    updateLinkColor();
}

// Visited once an application took the address; a failed open is told
// and leaves the link as it was.
void VeltoNSWebLink::Follow() {
    sendAction(action(), target());
    CFStringRef address = toolTip();
    // A link without a tooltip counts as opened: it sends its action and turns visited, but the
    // result handler is not told because there is no address.
    bool opened = address == nullptr || NSWorkspace::sharedWorkspace()->openURL(NSURL::URLWithString(address));
    if (address && fOpenResult) fOpenResult(address, opened);
    if (opened) beenClicked = true;
}

bool VeltoNSWebLink::accessibilityPerformPress() {
    // Holds the autoreleased objects made while following, since this can be reached outside a
    // mouse event.
    AppKitQt::AutoreleaseScope pool;
    Follow();
    updateLinkColor();
    return true;
}

void VeltoNSWebLink::keyPressEvent(QKeyEvent *event) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter && event->key() != Qt::Key_Space) {
        NSTextField::keyPressEvent(event);
        return;
    }
    accessibilityPerformPress();
}
