/*
 * Runs the uninstall as a chain of sheets on the window that holds the read-me. An action opens a
 * confirmation sheet; its end callback either asks a second question or calls the engine, and a
 * successful run leads to the completion sheet, whose buttons quit, restart or fold the log away.
 * The nib's outlets must be connected before awakeFromNib, which derives the completion window and
 * the log's scroll view that later steps use. The engine, the restart request and the bundle are
 * file-wide, so replacing one affects every controller in the process.
 */
#include "UninstallerController.h"

#include <UninstallerEngine.h>

#include <Carbon/AppleEvents.h>
#include <MoreSecurity.h>

NS_REGISTER_CLASS(UninstallerController);

namespace {

// Never null: the setters swap null for the real function, so the callers need no check.
UninstallerController::EngineProc sEngine = UninstallerEngine;
UninstallerController::RestartProc sRestart = UninstallerRequestRestart;
NSBundle *sBundle = nullptr;

NSBundle *Bundle() { return sBundle ? sBundle : NSBundle::mainBundle(); }

// A null key gives null text, so a button that was not asked for stays absent all the way to
// NSBeginAlertSheet.
CFStringRef Localized(CFStringRef key) { return key ? VeltoUninstallerLocalizedStringForKey(Bundle(), key) : nullptr; }

}  // namespace

CFStringRef VeltoUninstallerLocalizedStringForKey(NSBundle *bundle, CFStringRef key) {
    return bundle->localizedStringForKey(key, nullptr, nullptr);
}

void UninstallerController::SetEngine(EngineProc engine) { sEngine = engine ? engine : UninstallerEngine; }
void UninstallerController::SetRestartRequest(RestartProc restart) { sRestart = restart ? restart : UninstallerRequestRestart; }
// The pointer is stored without taking a reference, so the bundle must stay alive for as long as
// it is set here.
void UninstallerController::SetBundle(NSBundle *bundle) { sBundle = bundle; }

std::vector<NSOutlet> UninstallerController::nibOutlets() {
    // A text view outlet may name the scroll view that holds it.
    auto textView = [](const char *name, NSTextView *&field) {
        // The field is captured by reference and filled when the setter runs, not when the list is
        // built, so the controller must outlive the list.
        return NSOutlet{name, "NSTextView", [&field](QWidget *widget) {
                            auto *scroll = dynamic_cast<NSScrollView *>(widget);
                            // A widget of another kind casts to null, and the setter then answers
                            // false.
                            field = scroll ? scroll->documentView() : dynamic_cast<NSTextView *>(widget);
                            return field != nullptr;
                        }};
    };
    return {
        textView("fReadMe", fReadMe),
        NSOutlet{"fCompleteWindow", "a window", [this](QWidget *widget) {
                     fCompleteWindowWidget = widget;
                     return widget != nullptr;
                 }},
        NS_OUTLET(fCompleteTitle, NSTextField),
        NS_OUTLET(fCompleteMessage, NSTextField),
        textView("fCompleteUninstallLog", fCompleteUninstallLog),
        NS_OUTLET(fCompleteRestartButton, NSButton),
        NS_OUTLET(fCompleteDoneButton, NSButton),
        NS_OUTLET(fCompleteMoreInfoToggleButton, NSButton),
    };
}

std::vector<NSActionBinding> UninstallerController::nibActions() {
    return {
        {"quitNow:", SEL(&UninstallerController::quitNow)},
        {"restartNow:", SEL(&UninstallerController::restartNow)},
        {"toggleCompleteMoreInfo:", SEL(&UninstallerController::toggleCompleteMoreInfo)},
        {"uninstall:", SEL(&UninstallerController::uninstall)},
        {"uninstallWithWarning:", SEL(&UninstallerController::uninstallWithWarning)},
    };
}

// Found through the read-me view, so it is null until that outlet is connected.
NSWindow *UninstallerController::MainWindow() const { return fReadMe ? fReadMe->window() : nullptr; }

// Needs the read-me and log outlets connected beforehand. It fills in what the nib does not
// connect directly: the completion window, the optional checkbox and the log's scroll view.
void UninstallerController::awakeFromNib() {
    if (fCompleteWindowWidget) fCompleteWindow = NSWindowForWidget(fCompleteWindowWidget);
    // The checkbox may be left out of the interface.
    if (NSWindow *main = MainWindow())
        fRemoveMidiDevices = dynamic_cast<NSButton *>(main->widget()->findChild<QWidget *>(QStringLiteral("fRemoveMidiDevices")));

    CFStringRef path = Bundle()->pathForResource(CFSTR("readme"), CFSTR("rtfd"));
    // The plain RTF is a fallback for a missing RTFD only; an RTFD that exists but cannot be read
    // is reported, and the RTF is not tried.
    if (path == nullptr) path = Bundle()->pathForResource(CFSTR("readme"), CFSTR("rtf"));
    if (path != nullptr) {
        if (fReadMe->readRTFDFromFile(path))
            fReadMe->moveCursor(QTextCursor::Start);  // shown from its beginning
        else
            fprintf(stderr, "Uninstaller: the read-me %s cannot be read\n", AppKitQt::ToUTF8(path).c_str());
        NSWindowCenter(MainWindow());
    } else {
        fprintf(stderr, "Uninstaller: the bundle holds no read-me (readme.rtfd or readme.rtf)\n");
    }

    fLogScrollView = fCompleteUninstallLog->widget()->parentWidget();
    // Set to visible so that the toggle takes its hiding branch: the sheet starts folded, with the
    // log out of the window and the flag back at 0.
    fCompleteMoreInfoVisible = 1;
    toggleCompleteMoreInfo(nullptr);
}

// The form the shorter overloads forward to. The texts are keys for the bundle's string table, not
// the words shown, and endAction receives the button that was pressed.
void UninstallerController::runAlertWithTitle(CFStringRef title, CFStringRef message, CFStringRef defaultButton,
                                              CFStringRef alternateButton, CFStringRef otherButton, NSSheetSelector endAction) {
    CFStringRef localizedTitle = Localized(title);
    CFStringRef localizedMessage = Localized(message);
    CFStringRef localizedDefault = Localized(defaultButton ? defaultButton : CFSTR("okButton"));
    CFStringRef localizedAlternate = Localized(alternateButton);
    CFStringRef localizedOther = Localized(otherButton);
    // endAction goes in as the did-dismiss selector and the did-end selector stays empty, so it
    // runs once the sheet is gone and may open another sheet on the same window. The message is an
    // argument to "%@", so a percent sign in a translation is not read as a format.
    NSBeginAlertSheet(localizedTitle, localizedDefault, localizedAlternate, localizedOther, MainWindow(), this, NSSheetSelector(), endAction,
                      nullptr, CFSTR("%@"), localizedMessage);
}

// The end action for alerts that only inform, where the button pressed makes no difference.
void UninstallerController::emptySheetDidEnd(NSWindow *, int, void *) {}

void UninstallerController::runAlertWithTitle(CFStringRef title, CFStringRef message, CFStringRef defaultButton,
                                              CFStringRef alternateButton, CFStringRef otherButton) {
    runAlertWithTitle(title, message, defaultButton, alternateButton, otherButton, &UninstallerController::emptySheetDidEnd);
}

void UninstallerController::runAlertWithTitle(CFStringRef title, CFStringRef message, CFStringRef defaultButton) {
    runAlertWithTitle(title, message, defaultButton, nullptr, nullptr, &UninstallerController::emptySheetDidEnd);
}

void UninstallerController::runAlertWithTitle(CFStringRef title, CFStringRef message, CFStringRef defaultButton,
                                              CFStringRef alternateButton) {
    runAlertWithTitle(title, message, defaultButton, alternateButton, nullptr, &UninstallerController::emptySheetDidEnd);
}

void UninstallerController::runAlertWithTitle(CFStringRef title, CFStringRef message) {
    runAlertWithTitle(title, message, nullptr, nullptr, nullptr, &UninstallerController::emptySheetDidEnd);
}

void UninstallerController::reportError(long status) {
    // The translated errorTemplate is itself the format string, so each translation needs exactly
    // one conversion that takes a long, such as %ld.
    CFStringRef title = CFStringCreateWithFormat(nullptr, nullptr, Localized(CFSTR("errorTemplate")), status);
    NSBeginAlertSheet(title, Localized(CFSTR("okButton")), nullptr, nullptr, MainWindow(), this, &UninstallerController::emptySheetDidEnd,
                      NSSheetSelector(), nullptr, CFSTR("%@"), Localized(CFSTR("tryAgain")));
    if (title) CFRelease(title);
}

// Ending a sheet does not hide it; this callback takes it off the screen for both quitNow and
// restartNow.
void UninstallerController::restartNowSheetDidEnd(NSWindow *sheet, int, void *) { NSWindowOrderOut(sheet); }

void UninstallerController::quitNow(NSObject *sender) {
    NSApp->endSheet(fCompleteWindow);
    NSApp->terminate(sender);
}

void UninstallerController::restartNow(NSObject *) {
    // The completion sheet has to end first, because a failed request opens an error sheet on the
    // same main window.
    NSApp->endSheet(fCompleteWindow);
    OSStatus err = sRestart();
    if (err != noErr) reportError(err);
}

OSStatus UninstallerRequestRestart() {
    AEAddressDesc target;
    AppleEvent event;
    // Both descriptors start out empty, so the cleanup below can tell from dataHandle which of
    // them were really created, whichever step failed.
    AEInitializeDesc(&target);
    AEInitializeDesc(&event);
    ProcessSerialNumber system = {0, kSystemProcess};
    OSStatus err = AECreateDesc(typeProcessSerialNumber, &system, sizeof system, &target);
    if (err == noErr) err = AECreateAppleEvent(kCoreEventClass, kAERestart, &target, kAutoGenerateReturnID, kAnyTransactionID, &event);
    // No reply is requested, so noErr means that the event was sent, not that the restart has
    // happened.
    if (err == noErr) err = AESend(&event, nullptr, kAENoReply | kAEAlwaysInteract, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
    if (target.dataHandle) {
        OSStatus disposed = AEDisposeDesc(&target);
        // A disposal error counts only if all went well before it; the first failure is the one
        // returned.
        if (err == noErr) err = disposed;
    }
    if (event.dataHandle) {
        OSStatus disposed = AEDisposeDesc(&event);
        if (err == noErr) err = disposed;
    }
    return err;
}

void UninstallerController::toggleCompleteMoreInfo(NSObject *) {
    if (!fLogScrollView || fCompleteWindow == nullptr) return;
    // The same height is taken off when hiding and added when showing: with a log 150 high, a
    // window of 400 shrinks to 250 and later grows back to 400.
    CGFloat h = fLogScrollView->geometry().height();
    NSRect frame = NSWindowFrame(fCompleteWindow);
    // Frames here have their origin at the top left: keeping origin.y keeps
    // the top edge in place.
    if (fCompleteMoreInfoVisible) {
        // The view leaves the window before it shrinks, and returns only after it has grown, so
        // the resizing does not squeeze the log.
        fLogScrollView->hide();
        fLogScrollView->setParent(nullptr);
        frame.size.height -= h;
        NSWindowSetFrame(fCompleteWindow, frame, true, true);
        fCompleteMoreInfoToggleButton->setTitle(CFSTR("More Information"));
    } else {
        frame.size.height += h;
        NSWindowSetFrame(fCompleteWindow, frame, true, true);
        // Read before the view changes parent and set again afterwards, so that a move made by
        // setParent is undone. setParent also hides a widget, hence the show.
        QRect kept = fLogScrollView->geometry();
        fLogScrollView->setParent(NSWindowContentView(fCompleteWindow));
        fLogScrollView->setGeometry(kept);
        fLogScrollView->show();
        fCompleteMoreInfoToggleButton->setTitle(CFSTR("Less Information"));
    }
    fCompleteMoreInfoVisible = !fCompleteMoreInfoVisible;
    // The flag has already flipped, so the indicator appears exactly while the log is shown.
    NSWindowSetShowsResizeIndicator(fCompleteWindow, fCompleteMoreInfoVisible);
}

// Restarts nothing by itself: it fills in and opens the completion sheet after a successful
// uninstall. The request is sent only from restartNow.
void UninstallerController::restart() {
    fCompleteRestartButton->setTitle(Localized(CFSTR("restartButton")));
    fCompleteDoneButton->setTitle(Localized(CFSTR("quitButton")));
    fCompleteTitle->setStringValue(Localized(CFSTR("uninstallSucceeded")));
    fCompleteMessage->setStringValue(Localized(CFSTR("restartMessage")));
    NSApp->beginSheet(fCompleteWindow, MainWindow(), this, &UninstallerController::restartNowSheetDidEnd, nullptr);
}

// The one place that calls the engine, reached from both uninstall actions and only when the
// default button, Proceed, was chosen.
void UninstallerController::checkRestartSheetDidEnd(NSWindow *, int returnCode, void *) {
    if (returnCode != NSAlertDefaultReturn) return;
    // A missing checkbox counts as ticked, and so does any state other than off.
    int flags = fRemoveMidiDevices == nullptr || fRemoveMidiDevices->state() != NSOffState ? kUninstallerPruneMIDI : 0;
    CFStringRef log = nullptr;
    OSStatus err = sEngine(&log, flags);
    // Inserted whatever the status, and before the completion sheet opens, so the log is already
    // there when the user unfolds it.
    if (log) NSTextViewInsertText(fCompleteUninstallLog, log);
    if (err == noErr) restart();
    // A denied or cancelled authorization opens no error sheet; the main window simply stays, and
    // the user can try again.
    if (err != noErr && err != kMoreSecAuthDeniedErr && err != kMoreSecUserCancelledErr) reportError(err);
}

void UninstallerController::uninstall(NSObject *) {
    runAlertWithTitle(CFSTR("necessaryToRestart"), CFSTR("chanceToSave"), CFSTR("proceedButton"), CFSTR("cancelButton"), nullptr,
                      &UninstallerController::checkRestartSheetDidEnd);
}

// The second of two questions: the engine runs only if this one is also answered with Proceed.
void UninstallerController::doWarningAfterRestartSheet(NSWindow *, int returnCode, void *) {
    if (returnCode != NSAlertDefaultReturn) return;
    runAlertWithTitle(CFSTR("sharedWarningTitle"), CFSTR("sharedWarningMessage"), CFSTR("proceedButton"), CFSTR("cancelButton"), nullptr,
                      &UninstallerController::checkRestartSheetDidEnd);
}

void UninstallerController::uninstallWithWarning(NSObject *) {
    runAlertWithTitle(CFSTR("necessaryToRestart"), CFSTR("chanceToSave"), CFSTR("proceedButton"), CFSTR("cancelButton"), nullptr,
                      &UninstallerController::doWarningAfterRestartSheet);
}

// The QPointer turns null if Qt has already deleted the view along with its window, so the view is
// not deleted twice.
void UninstallerController::dealloc() {
    // The log's scroll view is kept for the controller's life; out of its
    // window it belongs to nobody else.
    if (fLogScrollView && fLogScrollView->parentWidget() == nullptr) delete fLogScrollView.data();
    NSNibOwner::dealloc();
}
