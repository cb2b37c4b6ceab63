// A text field that shows its text as an underlined link, coloured like a
// browser link, tracks a click like a button and opens its tooltip's
// address in the user's browser when the click is released inside it.
#pragma once
#include <AppKit/NSTextField.h>

// The three link colours, shared by every link (made at first use).
struct VeltoNSWebLinkColors {
    static NSColor *colorNormal();
    static NSColor *colorTracking();
    static NSColor *colorVisited();
};

class VeltoNSWebLink : public NSTextField {
public:
    explicit VeltoNSWebLink(QWidget *parent = nullptr);
    // Made in code: the frame, then finishInitialization.
    VeltoNSWebLink *initWithFrame(NSRect frame);
    // Made by an interface file: its text and tooltip are set by now.
    void awakeFromNib() override;

    void finishInitialization();
    // The field's text with an underline and, when it has a tooltip, a link
    // to it (not owned by the caller).
    NSAttributedString *hyperlink();
    void updateLinkColor();
    void mouseDown(NSEvent *event) override;

    bool beingClicked = false;
    bool beenClicked = false;

protected:
    // Return, Enter or Space on a focused link follows it, as a click inside does.
    void keyPressEvent(QKeyEvent *event) override;

private:
    void Follow();
};
