/*
 * Buttons keep no copy of their state: title, state and clicks go straight to the Qt button
 * underneath, and the two view classes turn Qt's clicked signal into the target/action message.
 */
#include "NSButton.h"

#include "AppKitQt.h"
#include "NSNib.h"

#include <mutex>

NSButton::NSButton(QWidget *widget) : NSControl(widget) {}

NSButton::~NSButton() {
    if (fTitle) CFRelease(fTitle);
}

QAbstractButton *NSButton::Button() const { return static_cast<QAbstractButton *>(widget()); }

CFStringRef NSButton::title() const {
    // The string handed out before is released here, so a caller who needs it past the next
    // title() call must retain it.
    if (fTitle) CFRelease(fTitle);
    fTitle = AppKitQt::CreateCFString(Button()->text());
    return fTitle;
}

void NSButton::setTitle(CFStringRef title) { Button()->setText(AppKitQt::ToQString(title)); }

int NSButton::state() const { return Button()->isChecked() ? NSOnState : NSOffState; }

// setChecked does not emit clicked, so no action is sent; a button that is not checkable stays
// off.
void NSButton::setState(int state) { Button()->setChecked(state != NSOffState); }

void NSButton::performClick() { Button()->click(); }

NSPushButtonView::NSPushButtonView(QWidget *parent) : NSQtView(parent) {
    connect(this, &QAbstractButton::clicked, [this] { sendAction(action(), target()); });
}

NSSwitchButtonView::NSSwitchButtonView(QWidget *parent) : NSQtView(parent) {
    connect(this, &QAbstractButton::clicked, [this] { sendAction(action(), target()); });
}

void NSRegisterButtonClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        NSNib::RegisterViewClass<NSPushButtonView>("NSButton");
        NSNib::RegisterViewClass<NSSwitchButtonView>("NSButtonSwitch");
    });
}
