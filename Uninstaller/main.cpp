// The uninstaller's entry: SIGPIPE is ignored from the start, so a helper
// tool or task that goes away early shows up as a status, never a signal.
// A helper tool copy that a killed run left behind goes first. Options that
// begin with "--" ask for the command line instead of the window.
#include "UninstallerCommandLine.h"

#include <AppKit/NSApplication.h>
#include <MoreUNIX.h>
#include <UninstallerEngine.h>

#include <QGuiApplication>

int main(int argc, char *argv[]) {
    int err = MoreUNIXIgnoreSIGPIPE();
    if (err != 0) return err;
    UninstallerRemoveLeftoverTool();
    if (UninstallerWantsCommandLine(argc, argv)) return UninstallerCommandLine(argc, argv, UninstallerEngine, stdout, stderr);
    // Alerts carry the application's name, as its windows do.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Cantor Uninstaller"));
    return NSApplicationMain(argc, argv);
}
