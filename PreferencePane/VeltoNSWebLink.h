// A text field that shows its text as an underlined link, coloured like a
// browser link, tracks a click like a button and opens its tooltip's
// address in the user's browser when the click is released inside it.
// Only its text is the link: a click beside it does nothing, and the
// pointing hand shows over the text alone. Reached with Tab it shows a
// focus ring, and Return, Enter or Space follow it; to assistive technology
// it is a link whose press action follows it.
#pragma once
#include <AppKit/NSTextField.h>

#include <functional>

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

    // Told each address the link tried to open, and whether an application
    // took it (when none did, the link stays unvisited).
    using OpenResultHandler = std::function<void(CFStringRef address, bool opened)>;
    void setOpenResultHandler(OpenResultHandler handler) { fOpenResult = std::move(handler); }
    // Where the text is drawn, in the field's coordinates: the link's hit area.
    QRect textRect() const;

    bool accessibilityPerformPress() override;
    bool accessibilityIsVisited() const override { return beenClicked; }

    bool beingClicked = false;
    bool beenClicked = false;

protected:
    // Return, Enter or Space on a focused link follows it, as a click inside does.
    void keyPressEvent(QKeyEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    NSAccessibilityRole defaultAccessibilityRole() const override { return NSAccessibilityLinkRole; }

private:
    void Follow();

    OpenResultHandler fOpenResult;
};
