/*
 * Handles a Command-click itself and leaves other clicks to NSSlider.
 */
#include "VeltoUsbCantorSlider.h"

void VeltoUsbCantorSlider::mouseDown(NSEvent *event) {
    if (event->modifierFlags() & NSCommandKeyMask) {
        setIntValue(0);
        // setIntValue alone sends no action.
        sendAction(action(), target());
        return;  // no tracking follows
    }
    NSSlider::mouseDown(event);
}
