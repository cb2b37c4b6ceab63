// A text field showing plain or attributed text in a colour (a label: the
// fields the programs use are not edited by the user).
#pragma once
#include <AppKit/NSAttributedString.h>
#include <AppKit/NSColor.h>
#include <AppKit/NSView.h>

#include <QLabel>

class NSTextField : public NSQtView<QLabel, NSControl> {
public:
    explicit NSTextField(QWidget *parent = nullptr);
    ~NSTextField() override;

    // Not owned by the caller.
    CFStringRef stringValue() const;
    void setStringValue(CFStringRef string);
    NSAttributedString *attributedStringValue() const { return fAttributed; }  // null when plain
    void setAttributedStringValue(NSAttributedString *string);
    NSColor *textColor() const { return fTextColor; }
    void setTextColor(NSColor *color);  // null: the standard text colour

    double doubleValue() const override;
    void setDoubleValue(double value) override;

protected:
    NSAccessibilityRole defaultAccessibilityRole() const override { return NSAccessibilityStaticTextRole; }

private:
    void Render();
    // Tells assistive technology that the shown text went from `before` to now.
    void TextChangedFrom(const QString &before);

    NSAttributedString *fAttributed = nullptr;  // retained
    NSColor *fTextColor = nullptr;              // retained
    mutable CFStringRef fString = nullptr;
};
