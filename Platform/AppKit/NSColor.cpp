/*
 * Makes colours whose components are clamped before they are stored: a red of 1.5 becomes 1 and an
 * alpha of -0.2 becomes 0.
 */
#include "NSColor.h"

#include <algorithm>

NSColor *NSColor::initWithCalibratedRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
    auto clamp = [](CGFloat v) { return std::clamp<CGFloat>(v, 0.0, 1.0); };
    fRed = clamp(red);
    fGreen = clamp(green);
    fBlue = clamp(blue);
    fAlpha = clamp(alpha);
    return this;
}

NSColor *NSColor::colorWithCalibratedRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
    return static_cast<NSColor *>(NSAlloc<NSColor>()->initWithCalibratedRed(red, green, blue, alpha)->autorelease());
}
