// The uninstaller's window controller: the warnings, the uninstall through
// the engine, the completion sheet with its log, errors, and the restart.
#pragma once
#include <AppKit/AppKit.h>
#include <AppKit/NSApplication.h>
#include <AppKit/NSButton.h>

#include <MacTypes.h>

#include <QPointer>

typedef signed char BOOL;

// NSBundle (VeltoUninstaller): the receiver's text for the key, no default
// value, the default table.
CFStringRef VeltoUninstallerLocalizedStringForKey(NSBundle *bundle, CFStringRef key);

class UninstallerController : public NSNibOwner {
public:
    using EngineProc = OSStatus (*)(CFStringRef *outLog, int flags);
    using RestartProc = OSStatus (*)();
    // What the uninstall and the restart call (tests put their own in
    // place; null restores the real ones), and the bundle whose texts and
    // read-me are used (null: the main bundle).
    static void SetEngine(EngineProc engine);
    static void SetRestartRequest(RestartProc restart);
    static void SetBundle(NSBundle *bundle);

    std::vector<NSOutlet> nibOutlets() override;
    std::vector<NSActionBinding> nibActions() override;

    void awakeFromNib() override;
    void runAlertWithTitle(CFStringRef title, CFStringRef message, CFStringRef defaultButton, CFStringRef alternateButton,
                           CFStringRef otherButton, NSSheetSelector endAction);
    void emptySheetDidEnd(NSWindow *sheet, int returnCode, void *contextInfo);
    void runAlertWithTitle(CFStringRef title, CFStringRef message, CFStringRef defaultButton, CFStringRef alternateButton,
                           CFStringRef otherButton);
    void runAlertWithTitle(CFStringRef title, CFStringRef message, CFStringRef defaultButton);
    void runAlertWithTitle(CFStringRef title, CFStringRef message, CFStringRef defaultButton, CFStringRef alternateButton);
    void runAlertWithTitle(CFStringRef title, CFStringRef message);
    void reportError(long status);
    void reportFailure(CFStringRef titleTemplate, long status, CFStringRef message);
    CFStringRef FailureMessage(CFStringRef log);
    void restartNowSheetDidEnd(NSWindow *sheet, int returnCode, void *contextInfo);
    void quitNow(NSObject *sender);
    void restartNow(NSObject *sender);
    void toggleCompleteMoreInfo(NSObject *sender);
    void restart();
    void restart(long keptItems);
    void stopSheetDidEnd(NSWindow *sheet, int returnCode, void *contextInfo);
    // The step the uninstall is doing, on the main window (null hides it).
    void ShowProgress(CFStringRef step);
    bool running() const { return fRunning; }
    NSTextField *progress() const { return fProgress; }
    void checkRestartSheetDidEnd(NSWindow *sheet, int returnCode, void *contextInfo);
    void uninstall(NSObject *sender);
    void doWarningAfterRestartSheet(NSWindow *sheet, int returnCode, void *contextInfo);
    void uninstallWithWarning(NSObject *sender);

    // For tests: the outlets as connected.
    NSTextView *readMe() const { return fReadMe; }
    NSWindow *completeWindow() const { return fCompleteWindow; }
    NSTextField *completeTitle() const { return fCompleteTitle; }
    NSTextField *completeMessage() const { return fCompleteMessage; }
    NSTextView *completeUninstallLog() const { return fCompleteUninstallLog; }
    NSButton *completeRestartButton() const { return fCompleteRestartButton; }
    NSButton *completeDoneButton() const { return fCompleteDoneButton; }
    NSButton *completeMoreInfoToggleButton() const { return fCompleteMoreInfoToggleButton; }
    NSButton *removeMidiDevices() const { return fRemoveMidiDevices; }
    BOOL completeMoreInfoVisible() const { return fCompleteMoreInfoVisible; }

protected:
    void dealloc() override;

private:
    NSWindow *MainWindow() const;
    OSStatus RunEngine(CFStringRef *outLog, int flags);

    NSTextView *fReadMe = nullptr;
    NSWindow *fCompleteWindow = nullptr;
    NSTextField *fCompleteTitle = nullptr;
    NSTextField *fCompleteMessage = nullptr;
    NSTextView *fCompleteUninstallLog = nullptr;
    NSButton *fCompleteRestartButton = nullptr;
    NSButton *fCompleteDoneButton = nullptr;
    NSButton *fCompleteMoreInfoToggleButton = nullptr;
    NSButton *fRemoveMidiDevices = nullptr;
    BOOL fCompleteMoreInfoVisible = 0;
    NSTextField *fProgress = nullptr;  // may be left out of the interface
    bool fRunning = false;
    bool fQuitWhenDone = false;

    QWidget *fCompleteWindowWidget = nullptr;  // until awakeFromNib finds its window
    QPointer<QWidget> fLogScrollView;          // kept while it is out of the window
};

// The restart request: an Apple event to the system process.
OSStatus UninstallerRequestRestart();
