// The application object, its main entry and its sheets.
//
// NSApplicationMain makes the QApplication (Qt's loop serves the main run
// loop), loads the interface file the bundle's Info.plist names under
// "NSMainNibFile" (a .ui resource) and shows its windows. The file's top-level
// widget is a container that is never shown: its "owner" property (a
// string) names the registered class (NS_REGISTER_CLASS) of its owner, an
// NSNibOwner, whose outlets and actions are connected; each direct child
// whose "window" property is true becomes a window of its own, shown at
// once when its "visibleAtLaunch" property is true. Then the owner's
// awakeFromNib runs, and the event loop until terminate.
//
// Sheets are window-modal: a sheet blocks input to its window only, and the
// selector given when it began runs when it ends.
#pragma once
#include <AppKit/NSGeometry.h>
#include <AppKit/NSNib.h>
#include <AppKit/NSWindow.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSObject.h>

#include <functional>
#include <map>
#include <vector>

class QWidget;

// A sheet's end selector: a member taking the sheet, the return code and
// the context pointer.
class NSSheetSelector {
public:
    using Member = void (NSObject::*)(NSWindow *sheet, int returnCode, void *contextInfo);
    NSSheetSelector() = default;
    template <class C, class = std::enable_if_t<std::is_base_of_v<NSObject, C>>>
    NSSheetSelector(void (C::*member)(NSWindow *, int, void *)) : fMember(static_cast<Member>(member)) {}
    void perform(NSObject *target, NSWindow *sheet, int returnCode, void *contextInfo) const {
        if (fMember && target) (target->*fMember)(sheet, returnCode, contextInfo);
    }
    explicit operator bool() const { return fMember != nullptr; }
    bool operator==(const NSSheetSelector &other) const { return fMember == other.fMember; }

private:
    Member fMember = nullptr;
};

// The owner of an interface file.
class NSNibOwner : public NSObject {
public:
    virtual std::vector<NSOutlet> nibOutlets() { return {}; }
    virtual std::vector<NSActionBinding> nibActions() { return {}; }
    virtual void awakeFromNib() {}
};

enum { NSRunStoppedResponse = -1000 };

class NSApplication : public NSObject {
public:
    static NSApplication *sharedApplication();

    // Shows the sheet on the window, window-modal, at the window's top.
    void beginSheet(NSWindow *sheet, NSWindow *docWindow, NSObject *modalDelegate, NSSheetSelector didEndSelector, void *contextInfo);
    // Ends the sheet's modal session and runs its end selector with the
    // code; the sheet stays on screen until it is ordered out.
    void endSheet(NSWindow *sheet, int returnCode = NSRunStoppedResponse);
    // The sheet shown on the window now, or null.
    NSWindow *attachedSheet(NSWindow *window) const;

    // Ends the event loop (tests put their own handler in place).
    void terminate(NSObject *sender);
    void setTerminateHandler(std::function<void()> handler) { fTerminate = std::move(handler); }

private:
    struct Session {
        NSWindow *docWindow;
        NSObject *delegate;
        NSSheetSelector didEnd;
        void *context;
    };
    std::map<NSWindow *, Session> fSheets;
    std::function<void()> fTerminate;
};
#define NSApp (NSApplication::sharedApplication())

// Window frames and visibility (members of NSWindow on the original
// platform). Frames are in the toolkit's coordinates: origin at the top
// left, so keeping origin.y keeps the top edge in place.
NSRect NSWindowFrame(NSWindow *window);
void NSWindowSetFrame(NSWindow *window, NSRect frame, bool display, bool animate);
void NSWindowSetShowsResizeIndicator(NSWindow *window, bool flag);
bool NSWindowShowsResizeIndicator(NSWindow *window);
// Centres the window on its screen.
void NSWindowCenter(NSWindow *window);
void NSWindowOrderOut(NSWindow *window);
void NSWindowMakeKeyAndOrderFront(NSWindow *window);
bool NSWindowIsVisible(NSWindow *window);
QWidget *NSWindowContentView(NSWindow *window);
NSWindow *NSWindowForWidget(QWidget *widget);

class NSTextView;
// Inserts the text at the view's insertion point, which then follows it.
void NSTextViewInsertText(NSTextView *view, CFStringRef text);

// Alert sheets. Return codes: the default button 1, the alternate 0, the
// other -1. The did-end selector runs when a button is chosen, the
// did-dismiss selector after the sheet has gone (it may begin another
// sheet). Buttons given as null are left out (a null default is "OK").
enum {
    NSAlertDefaultReturn = 1,
    NSAlertAlternateReturn = 0,
    NSAlertOtherReturn = -1,
};
void NSBeginAlertSheet(CFStringRef title, CFStringRef defaultButton, CFStringRef alternateButton, CFStringRef otherButton,
                       NSWindow *docWindow, NSObject *modalDelegate, NSSheetSelector didEndSelector,
                       NSSheetSelector didDismissSelector, void *contextInfo, CFStringRef msgFormat, ...);

// Loads an interface file as NSApplicationMain does, for the owner given.
// The file's windows (not shown); empty, with the reason, when it fails.
std::vector<QWidget *> NSLoadInterfaceWindows(CFStringRef path, NSNibOwner *owner, std::string *error);

int NSApplicationMain(int argc, char *argv[]);
