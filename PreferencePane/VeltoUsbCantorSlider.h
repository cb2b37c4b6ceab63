// A mixer slider that a Command-click (Control-click on Linux) resets to 0.
#pragma once
#include <AppKit/NSSlider.h>

class VeltoUsbCantorSlider : public NSSlider {
public:
    using NSSlider::NSSlider;
    void mouseDown(NSEvent *event) override;
};
