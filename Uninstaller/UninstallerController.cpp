/*
 * Carries an uninstall from the first question to the offer of a restart. Each button opens an
 * alert sheet whose end handler takes the next step, so control runs through a chain of callbacks
 * ending in checkRestartSheetDidEnd. That handler calls RunEngine, which puts the engine on a
 * worker thread and spins a nested event loop until it ends, then turns the status and log into
 * the completion sheet or an error alert. Widgets and the running flags belong to the main thread,
 * and progress reaches it as queued calls. awakeFromNib must have run first, since it finds the
 * completion window and the log's scroll view.
 */
#include "UninstallerController.h"

#include <UninstallerEngine.h>

#include <Carbon/AppleEvents.h>
#include <Foundation/NSAutoreleasePool.h>
#include <MoreSecurity.h>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <atomic>
#include <thread>

NS_REGISTER_CLASS(UninstallerController);

namespace {

// The setters turn null back into the real functions, so neither pointer is ever null and the
// callers need no check.
UninstallerController::EngineProc sEngine = UninstallerEngine;
UninstallerController::RestartProc sRestart = UninstallerRequestRestart;
NSBundle *sBundle = nullptr;

// Looked up afresh on every use, so a bundle set later serves the texts asked for from then on.
NSBundle *Bundle() { return sBundle ? sBundle : NSBundle::mainBundle(); }

// A null key gives a null text. The alerts rely on this to leave out a button that has no title.
CFStringRef Localized(CFStringRef key) { return key ? VeltoUninstallerLocalizedStringForKey(Bundle(), key) : nullptr; }

}  // namespace

CFStringRef VeltoUninstallerLocalizedStringForKey(NSBundle *bundle, CFStringRef key) {
    return bundle->localizedStringForKey(key, nullptr, nullptr);
}

void UninstallerController::SetEngine(EngineProc engine) { sEngine = engine ? engine : UninstallerEngine; }
void UninstallerController::SetRestartRequest(RestartProc restart) { sRestart = restart ? restart : UninstallerRequestRestart; }
void UninstallerController::SetBundle(NSBundle *bundle) { sBundle = bundle; }

std::vector<NSOutlet> UninstallerController::nibOutlets() {
    // A text view outlet may name the scroll view that holds it.
    auto textView = [](const char *name, NSTextView *&field) {
        // The captured reference is to a member of this controller, not to a local, so it stays
        // valid after the lambda returns but must not be used once the controller is gone.
        return NSOutlet{name, "NSTextView", [&field](QWidget *widget) {
                            auto *scroll = dynamic_cast<NSScrollView *>(widget);
                            field = scroll ? scroll->documentView() : dynamic_cast<NSTextView *>(widget);
                            return field != nullptr;
                        }};
    };
    return {
        textView("fReadMe", fReadMe),
        NSOutlet{"fCompleteWindow", "a window", [this](QWidget *widget) {
                     // Only the widget is stored here; awakeFromNib asks for its NSWindow later.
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

// Only the controls' actions are bound by name. The sheet handlers are passed as member pointers
// when a sheet opens and need no entry here.
std::vector<NSActionBinding> UninstallerController::nibActions() {
    return {
        {"quitNow:", SEL(&UninstallerController::quitNow)},
        {"restartNow:", SEL(&UninstallerController::restartNow)},
        {"toggleCompleteMoreInfo:", SEL(&UninstallerController::toggleCompleteMoreInfo)},
        {"uninstall:", SEL(&UninstallerController::uninstall)},
        {"uninstallWithWarning:", SEL(&UninstallerController::uninstallWithWarning)},
    };
}

// The main window is whichever one holds the read-me, so this is null as long as that outlet is
// not connected.
NSWindow *UninstallerController::MainWindow() const { return fReadMe ? fReadMe->window() : nullptr; }

void UninstallerController::awakeFromNib() {
    if (fCompleteWindowWidget) fCompleteWindow = NSWindowForWidget(fCompleteWindowWidget);
    // The checkbox may be left out of the interface.
    if (NSWindow *main = MainWindow()) {
        // Found by object name rather than listed as outlets. A missing widget leaves the field
        // null, which ShowProgress, RunEngine and checkRestartSheetDidEnd each allow for.
        fRemoveMidiDevices = dynamic_cast<NSButton *>(main->widget()->findChild<QWidget *>(QStringLiteral("fRemoveMidiDevices")));
        fProgress = dynamic_cast<NSTextField *>(main->widget()->findChild<QWidget *>(QStringLiteral("fProgress")));
    }
    ShowProgress(nullptr);

    // The rtfd form wins when the bundle holds both. A missing or unreadable read-me is reported
    // on stderr and does not stop the setup below.
    CFStringRef path = Bundle()->pathForResource(CFSTR("readme"), CFSTR("rtfd"));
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

    // Taken while the log still sits in its window. Once the toggle has taken the scroll view out,
    // this pointer is how it is found again.
    fLogScrollView = fCompleteUninstallLog->widget()->parentWidget();
    // Claiming the log is visible and then toggling makes the first toggle a collapse, so the
    // window starts small through the same code that later clicks use.
    fCompleteMoreInfoVisible = 1;
    toggleCompleteMoreInfo(nullptr);
}

// The texts are keys, not finished strings, and a null default button becomes okButton. endAction
// goes in the did-dismiss place rather than did-end, so it runs once the sheet is gone and may
// open another sheet on the same window. The message is passed as an argument to "%@", so a
// percent sign in it is not read as a format.
void UninstallerController::runAlertWithTitle(CFStringRef title, CFStringRef message, CFStringRef defaultButton,
                                              CFStringRef alternateButton, CFStringRef otherButton, NSSheetSelector endAction) {
    CFStringRef localizedTitle = Localized(title);
    CFStringRef localizedMessage = Localized(message);
    CFStringRef localizedDefault = Localized(defaultButton ? defaultButton : CFSTR("okButton"));
    CFStringRef localizedAlternate = Localized(alternateButton);
    CFStringRef localizedOther = Localized(otherButton);
    NSBeginAlertSheet(localizedTitle, localizedDefault, localizedAlternate, localizedOther, MainWindow(), this, NSSheetSelector(), endAction,
                      nullptr, CFSTR("%@"), localizedMessage);
}

// For alerts that need no answer: it gives them a valid handler that does nothing.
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

// The localized template is used as a format string and is given one long, so every translation
// must hold a conversion that fits a long.
void UninstallerController::reportError(long status) {
    CFStringRef title = CFStringCreateWithFormat(nullptr, nullptr, Localized(CFSTR("errorTemplate")), status);
    NSBeginAlertSheet(title, Localized(CFSTR("okButton")), nullptr, nullptr, MainWindow(), this, &UninstallerController::emptySheetDidEnd,
                      NSSheetSelector(), nullptr, CFSTR("%@"), Localized(CFSTR("tryAgain")));
    if (title) CFRelease(title);
}

// Ending a sheet only ends its session; the window stays on screen until it is ordered out here.
void UninstallerController::restartNowSheetDidEnd(NSWindow *sheet, int, void *) { NSWindowOrderOut(sheet); }

// During a run this only asks, and the answer arrives in stopSheetDidEnd. Once a stop has been
// agreed to, further requests are swallowed so the question is not put twice. With no run going it
// quits at once.
void UninstallerController::quitNow(NSObject *sender) {
    if (fRunning) {
        // Halfway through, stopping mid-step would leave things half done.
        if (!fQuitWhenDone)
            runAlertWithTitle(CFSTR("stopTitle"), CFSTR("stopMessage"), CFSTR("stopButton"), CFSTR("continueButton"), nullptr,
                              &UninstallerController::stopSheetDidEnd);
        return;
    }
    NSApp->endSheet(fCompleteWindow);
    NSApp->terminate(sender);
}

void UninstallerController::stopSheetDidEnd(NSWindow *, int returnCode, void *) {
    // The engine may finish while the question is still open. The answer then comes too late and
    // is dropped, so no stop request or quit flag is left over for a later run.
    if (returnCode != NSAlertDefaultReturn || !fRunning) return;
    // Read by checkRestartSheetDidEnd after RunEngine returns; the application terminates there,
    // not here.
    fQuitWhenDone = true;
    UninstallerEngineRequestStop();
    ShowProgress(Localized(CFSTR("stopping")));
}

namespace {

// Set and cleared by RunEngine and read in the queued call below, both on the main thread, so it
// needs no lock.
UninstallerController *sRunning = nullptr;  // whose engine runs, on the main thread

// From the engine's thread to the window.
void ForwardProgress(CFStringRef step) {
    // The queued call runs after this function has returned, when the engine may have let go of
    // its string, hence the retain. The release happens even when no controller is running any
    // more, so a late step is dropped without a leak.
    CFStringRef kept = static_cast<CFStringRef>(CFRetain(step));
    QMetaObject::invokeMethod(
        qApp,
        [kept] {
            if (sRunning) sRunning->ShowProgress(kept);
            CFRelease(kept);
        },
        Qt::QueuedConnection);
}

// Closing the main window while the uninstall runs asks like Quit does.
class CloseWhileRunning : public QObject {
public:
    explicit CloseWhileRunning(UninstallerController *controller) : fController(controller) {}
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::Close || !fController->running()) return QObject::eventFilter(watched, event);
        // Ignoring the event keeps the window open, and returning true keeps the window from
        // handling it. As a run is in progress, quitNow asks instead of quitting.
        event->ignore();
        fController->quitNow(nullptr);
        return true;
    }

private:
    UninstallerController *fController;
};

}  // namespace

// Touches widgets, so it must be called on the main thread; the engine's thread goes through
// ForwardProgress.
void UninstallerController::ShowProgress(CFStringRef step) {
    if (!fProgress) return;
    fProgress->setStringValue(step ? step : CFSTR(""));
    fProgress->setVisible(step != nullptr);
}

// The engine runs on a thread of its own while the window goes on: it is
// repainted, shows the step being done, and Quit asks to stop after it.
OSStatus UninstallerController::RunEngine(CFStringRef *outLog, int flags) {
    QWidget *main = MainWindow() ? MainWindow()->widget() : nullptr;
    QWidget *uninstallButton = main ? main->findChild<QWidget *>(QStringLiteral("uninstallButton")) : nullptr;
    // The event loop below still delivers clicks, so without this a second click could start
    // another run inside the first.
    if (uninstallButton) uninstallButton->setEnabled(false);
    if (fRemoveMidiDevices) fRemoveMidiDevices->setEnabled(false);
    // Lives on the stack, which holds because the function does not return before the loop has
    // ended and the filter has been removed.
    CloseWhileRunning closeFilter(this);
    if (main) main->installEventFilter(&closeFilter);
    fRunning = true;
    // Set before the thread starts, so that the first step reported already finds its window.
    sRunning = this;
    UninstallerEngineSetProgress(ForwardProgress);

    // The worker writes status and log and this thread reads them only after join, which is what
    // makes plain variables enough here.
    OSStatus status = noErr;
    CFStringRef log = nullptr;
    QEventLoop loop;
    std::atomic<bool> done{false};
    EngineProc engine = sEngine;
    std::thread worker([&] {
        // The worker needs a pool of its own. The log may be autoreleased into it, so it is
        // retained before the pool is released and would otherwise be gone by the time the main
        // thread reads it.
        NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
        CFStringRef out = nullptr;
        status = engine(&out, flags);
        log = out ? static_cast<CFStringRef>(CFRetain(out)) : nullptr;
        pool->release();  // drains it
        // Set before the quit is posted. If the engine ends before the test below, the loop is not
        // entered. If it ends between the test and exec, the queued quit is delivered once the
        // loop runs, so the wait still ends.
        done = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (!done) loop.exec();
    worker.join();  // the application quitting ends the loop early; the engine still cleans up

    UninstallerEngineSetProgress(nullptr);
    sRunning = nullptr;
    fRunning = false;
    ShowProgress(nullptr);
    if (main) main->removeEventFilter(&closeFilter);
    if (uninstallButton) uninstallButton->setEnabled(true);
    if (fRemoveMidiDevices) fRemoveMidiDevices->setEnabled(true);
    *outLog = log ? static_cast<CFStringRef>(CFAutorelease(log)) : nullptr;
    return status;
}

void UninstallerController::restartNow(NSObject *) {
    NSApp->endSheet(fCompleteWindow);
    OSStatus err = sRestart();
    // Success needs no message here. On failure the completion sheet has already been ended, so
    // the alert can use the main window.
    if (err != noErr) reportFailure(CFSTR("restartFailedTemplate"), err, Localized(CFSTR("restartFailedMessage")));
}

// Unlike titleTemplate, which is a key, message must already be finished text: it is shown as it
// stands.
void UninstallerController::reportFailure(CFStringRef titleTemplate, long status, CFStringRef message) {
    CFStringRef title = CFStringCreateWithFormat(nullptr, nullptr, Localized(titleTemplate), status);
    NSBeginAlertSheet(title, Localized(CFSTR("okButton")), nullptr, nullptr, MainWindow(), this, &UninstallerController::emptySheetDidEnd,
                      NSSheetSelector(), nullptr, CFSTR("%@"), message);
    if (title) CFRelease(title);
}

namespace {
// The lines of the log that start with prefix, counted, and the last of them.
long CountLines(const std::string &log, const std::string &prefix, std::string *last = nullptr) {
    long count = 0;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        // Matches only at the start of a line. With the prefix "removed ", the log "removed
        // a\nkept b\nremoved c" counts 2 and leaves "removed c" in last; a final line without a
        // newline counts too.
        if (log.compare(at, prefix.size(), prefix) == 0) {
            ++count;
            if (last) *last = log.substr(at, end - at);
        }
        at = end + 1;
    }
    return count;
}
}  // namespace

// What failed and why (the helper tool's own words when it gave any), and
// what had been removed before, as the log tells.
CFStringRef UninstallerController::FailureMessage(CFStringRef log) {
    const std::string text = log ? AppKitQt::ToUTF8(log) : std::string();
    std::string reason;
    // Of several helper lines the last one is shown, with its prefix. If there is none, reason
    // stays empty and the message begins with the count of removed items, without the blank line.
    CountLines(text, "UninstallerHelper: ", &reason);
    const long removed = CountLines(text, "removed ");
    CFStringRef removedText = CFStringCreateWithFormat(nullptr, nullptr, Localized(CFSTR("removedBeforeFailure")), removed);
    CFStringRef reasonText = CFStringCreateWithCString(nullptr, reason.c_str(), kCFStringEncodingUTF8);
    CFStringRef message = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@%@%@\n\n%@"), reasonText ? reasonText : CFSTR(""),
                                                   reason.empty() ? CFSTR("") : CFSTR("\n\n"), removedText, Localized(CFSTR("tryAgain")));
    if (removedText) CFRelease(removedText);
    if (reasonText) CFRelease(reasonText);
    return message ? static_cast<CFStringRef>(CFAutorelease(message)) : CFSTR("");
}

OSStatus UninstallerRequestRestart() {
    AEAddressDesc target;
    AppleEvent event;
    // Both descriptors start out empty, so the cleanup below can tell from dataHandle which were
    // made, whichever step failed.
    AEInitializeDesc(&target);
    AEInitializeDesc(&event);
    ProcessSerialNumber system = {0, kSystemProcess};
    OSStatus err = AECreateDesc(typeProcessSerialNumber, &system, sizeof system, &target);
    if (err == noErr) err = AECreateAppleEvent(kCoreEventClass, kAERestart, &target, kAutoGenerateReturnID, kAnyTransactionID, &event);
    // No reply is asked for, so noErr means that the request was sent, not that the restart will
    // happen.
    if (err == noErr) err = AESend(&event, nullptr, kAENoReply | kAEAlwaysInteract, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
    if (target.dataHandle) {
        OSStatus disposed = AEDisposeDesc(&target);
        // An error from disposing is reported only if nothing failed before it, so the first cause
        // is kept.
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
    // The scroll view keeps its size while out of the window, so both directions use the same
    // height. With a log 200 high, a window of 500 shrinks to 300 and grows back to 500.
    CGFloat h = fLogScrollView->geometry().height();
    NSRect frame = NSWindowFrame(fCompleteWindow);
    // Frames here have their origin at the top left: keeping origin.y keeps
    // the top edge in place.
    if (fCompleteMoreInfoVisible) {
        fLogScrollView->hide();
        fLogScrollView->setParent(nullptr);
        frame.size.height -= h;
        NSWindowSetFrame(fCompleteWindow, frame, true, true);
        fCompleteMoreInfoToggleButton->setTitle(CFSTR("More Information"));
    } else {
        frame.size.height += h;
        NSWindowSetFrame(fCompleteWindow, frame, true, true);
        // setParent moves the widget to the corner of its new parent and leaves it hidden, so the
        // geometry is saved before and set again after, and show is needed.
        QRect kept = fLogScrollView->geometry();
        fLogScrollView->setParent(NSWindowContentView(fCompleteWindow));
        fLogScrollView->setGeometry(kept);
        fLogScrollView->show();
        fCompleteMoreInfoToggleButton->setTitle(CFSTR("Less Information"));
    }
    fCompleteMoreInfoVisible = !fCompleteMoreInfoVisible;
    NSWindowSetShowsResizeIndicator(fCompleteWindow, fCompleteMoreInfoVisible);
}

void UninstallerController::restart() { restart(0); }

// keptItems: how many listed items stayed; the completion window then says
// so and shows the log, which names each with its reason.
void UninstallerController::restart(long keptItems) {
    fCompleteRestartButton->setTitle(Localized(CFSTR("restartButton")));
    fCompleteDoneButton->setTitle(Localized(CFSTR("quitButton")));
    if (keptItems > 0) {
        CFStringRef title = CFStringCreateWithFormat(nullptr, nullptr, Localized(CFSTR("uninstallSucceededWithItemsKept")), keptItems);
        fCompleteTitle->setStringValue(title ? title : CFSTR(""));
        if (title) CFRelease(title);
        // Toggled only when closed, as a toggle on an open log would hide the very list of kept
        // items the title speaks of.
        if (!fCompleteMoreInfoVisible) toggleCompleteMoreInfo(nullptr);
    } else {
        fCompleteTitle->setStringValue(Localized(CFSTR("uninstallSucceeded")));
    }
    // The helper tool keeps the root log beside the bundle; say where.
    CFStringRef bundlePath = Bundle() ? Bundle()->bundlePath() : nullptr;
    std::string folder = bundlePath ? AppKitQt::ToUTF8(bundlePath) : std::string();
    // Drops the last path component: "/opt/X.app" gives "/opt". The file name added next must stay
    // the same as the one in UninstallerHelperLogPath, or the message points to a file that is not
    // there.
    folder = folder.substr(0, folder.rfind('/'));
    CFStringRef logFile = CFStringCreateWithCString(nullptr, (folder + "/Cantor Uninstaller.log").c_str(), kCFStringEncodingUTF8);
    CFStringRef message = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@ %@"), Localized(CFSTR("restartMessage")),
                                                   CFAutorelease(CFStringCreateWithFormat(nullptr, nullptr, Localized(CFSTR("logKeptIn")), logFile)));
    fCompleteMessage->setStringValue(message ? message : Localized(CFSTR("restartMessage")));
    if (message) CFRelease(message);
    if (logFile) CFRelease(logFile);
    NSApp->beginSheet(fCompleteWindow, MainWindow(), this, &UninstallerController::restartNowSheetDidEnd, nullptr);
}

void UninstallerController::checkRestartSheetDidEnd(NSWindow *, int returnCode, void *) {
    if (returnCode != NSAlertDefaultReturn) return;
    // A missing checkbox counts as ticked; only one that is present and off leaves the MIDI flag
    // out.
    int flags = fRemoveMidiDevices == nullptr || fRemoveMidiDevices->state() != NSOffState ? kUninstallerPruneMIDI : 0;
    CFStringRef log = nullptr;
    // Does not return until the engine has ended, though events go on being handled meanwhile, so
    // fQuitWhenDone may have changed by the next line.
    OSStatus err = RunEngine(&log, flags);
    if (fQuitWhenDone) {
        // The person asked to quit; the log file beside the bundle keeps what was done.
        fQuitWhenDone = false;
        NSApp->terminate(nullptr);
        return;
    }
    // Each attempt's log follows the earlier ones whole, wherever the person
    // clicked in the log meanwhile.
    fCompleteUninstallLog->moveCursor(QTextCursor::End);
    if (log) NSTextViewInsertText(fCompleteUninstallLog, log);
    if (err == noErr) restart();
    if (err == kUninstallerItemsKept) {
        // The root script counts what it kept on its last line.
        const std::string text = log ? AppKitQt::ToUTF8(log) : std::string();
        long kept = 0;
        size_t at = text.rfind(", kept ");
        // ", kept " is 7 characters long, so atol starts at the number: a log ending in ", kept 3"
        // gives 3. The search runs from the end because earlier lines could hold the same words.
        if (at != std::string::npos) kept = atol(text.c_str() + at + 7);
        // The status already says that something stayed, so an unreadable or missing count becomes
        // 1. With 0 the window would announce a full success.
        restart(kept > 0 ? kept : 1);
    }
    // A cancelled or denied authorization matches none of these branches, so the person is back at
    // the main window without an alert.
    if (err == errAuthorizationInteractionNotAllowed) {
        // Nobody could ask for the password: say so, and what to do.
        runAlertWithTitle(CFSTR("noAgentTitle"), CFSTR("noAgentMessage"));
    } else if (err == errAuthorizationInternal) {
        runAlertWithTitle(CFSTR("authorityUnavailableTitle"), CFSTR("authorityUnavailableMessage"));
    } else if (err == fBsyErr) {
        runAlertWithTitle(CFSTR("alreadyRunningTitle"), CFSTR("alreadyRunningMessage"));
    } else if (err != noErr && err != kUninstallerItemsKept && err != kMoreSecAuthDeniedErr && err != kMoreSecUserCancelledErr) {
        reportFailure(CFSTR("errorTemplate"), err, FailureMessage(log));
    }
}

void UninstallerController::uninstall(NSObject *) {
    runAlertWithTitle(CFSTR("necessaryToRestart"), CFSTR("chanceToSave"), CFSTR("proceedButton"), CFSTR("cancelButton"), nullptr,
                      &UninstallerController::checkRestartSheetDidEnd);
}

// The second of two questions. Only when both are answered with the default button does
// checkRestartSheetDidEnd start the engine; any other answer ends the chain with nothing done.
void UninstallerController::doWarningAfterRestartSheet(NSWindow *, int returnCode, void *) {
    if (returnCode != NSAlertDefaultReturn) return;
    runAlertWithTitle(CFSTR("sharedWarningTitle"), CFSTR("sharedWarningMessage"), CFSTR("proceedButton"), CFSTR("cancelButton"), nullptr,
                      &UninstallerController::checkRestartSheetDidEnd);
}

void UninstallerController::uninstallWithWarning(NSObject *) {
    runAlertWithTitle(CFSTR("necessaryToRestart"), CFSTR("chanceToSave"), CFSTR("proceedButton"), CFSTR("cancelButton"), nullptr,
                      &UninstallerController::doWarningAfterRestartSheet);
}

void UninstallerController::dealloc() {
    // The log's scroll view is kept for the controller's life; out of its
    // window it belongs to nobody else.
    if (fLogScrollView && fLogScrollView->parentWidget() == nullptr) delete fLogScrollView.data();
    NSNibOwner::dealloc();
}
