// The uninstaller from a terminal: --help, --list (also --dry-run) and --yes.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

#include <stdio.h>

// The uninstall itself (UninstallerEngine; tests put their own in place).
typedef OSStatus (*UninstallerEngineProc)(CFStringRef *outLog, int flags);

// Exit statuses of the command line.
enum {
    kUninstallerExitRemoved = 0,
    kUninstallerExitFailed = 1,
    kUninstallerExitUsage = 2,
    kUninstallerExitItemsKept = 3,
};

// Whether the arguments ask for the command line rather than the window.
bool UninstallerWantsCommandLine(int argc, char *argv[]);

// Runs the command line; answers the exit status. Output goes to out, the
// reasons for failures to err.
int UninstallerCommandLine(int argc, char *argv[], UninstallerEngineProc engine, FILE *out, FILE *err);
