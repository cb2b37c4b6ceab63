// What views tell assistive technology, through Qt's accessibility (on
// Linux its AT-SPI bridge carries it to screen readers).
//
// A view has a role (its class's own unless set), and a control may carry
// a value description: the text a screen reader speaks for its value (a
// slider's "-10.0 dB" instead of its raw position). Text fields expose
// their text, and a change of it is sent as a text change; a field in the
// status role is a polite live region, so that change is what is announced.
// Links can be followed through the accessible press action.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

typedef CFStringRef NSAccessibilityRole;
extern const NSAccessibilityRole NSAccessibilityStaticTextRole;  // "AXStaticText"
extern const NSAccessibilityRole NSAccessibilityLinkRole;        // "AXLink"
extern const NSAccessibilityRole NSAccessibilitySliderRole;      // "AXSlider"
// A line whose changes are announced (a status bar to AT-SPI).
extern const NSAccessibilityRole NSAccessibilityStatusRole;  // "AXStatus"

// Puts the views' accessible interfaces in place (idempotent; every view
// does it when it is made).
void NSAccessibilityInstall();
