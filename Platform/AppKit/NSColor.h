// Colours in calibrated RGB with alpha.
#pragma once
#include <AppKit/NSGeometry.h>
#include <Foundation/NSObject.h>

#include <QColor>

// The components change only in initWithCalibratedRed, so a shared colour stays the same as long
// as nobody runs init on it again.
class NSColor : public NSObject {
public:
    // A new colour, autoreleased.
    static NSColor *colorWithCalibratedRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
    NSColor *initWithCalibratedRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
    CGFloat redComponent() const { return fRed; }
    CGFloat greenComponent() const { return fGreen; }
    CGFloat blueComponent() const { return fBlue; }
    CGFloat alphaComponent() const { return fAlpha; }
    // Needs no range check, since init has already brought the components within 0 to 1.
    QColor qColor() const { return QColor::fromRgbF(fRed, fGreen, fBlue, fAlpha); }

private:
    CGFloat fRed = 0, fGreen = 0, fBlue = 0, fAlpha = 1;
};
