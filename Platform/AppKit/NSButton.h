// Buttons: a push button and a switch (checkbox), both NSButton, with a
// title, a state and target/action (a click sends the action).
// Interface files name them as custom widgets: "NSButton" (extends
// QPushButton) and "NSButtonSwitch" (extends QCheckBox).
#pragma once
#include <AppKit/NSView.h>

#include <QCheckBox>
#include <QPushButton>

enum { NSOffState = 0, NSOnState = 1 };

class NSButton : public NSControl {
public:
    explicit NSButton(QWidget *widget);
    ~NSButton() override;
    // Not owned by the caller.
    CFStringRef title() const;
    void setTitle(CFStringRef title);
    int state() const;
    void setState(int state);
    // Clicks it as a person would (the action follows).
    void performClick();

private:
    QAbstractButton *Button() const;
    mutable CFStringRef fTitle = nullptr;
};

class NSPushButtonView : public NSQtView<QPushButton, NSButton> {
public:
    explicit NSPushButtonView(QWidget *parent = nullptr);
};

class NSSwitchButtonView : public NSQtView<QCheckBox, NSButton> {
public:
    explicit NSSwitchButtonView(QWidget *parent = nullptr);
};

// Makes both classes available to interface files (once; later calls do nothing).
void NSRegisterButtonClasses();
