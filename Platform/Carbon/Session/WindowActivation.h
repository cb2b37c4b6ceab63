// Activating a process's windows through the X11 window manager.
#pragma once
#include <Carbon/Processes.h>
#include <sys/types.h>

namespace Platform::Carbon {
// noErr, connectionInvalid (no display, or no window manager that takes the
// active-window request) or appIsDaemon (the process has no window).
OSErr ActivateWindowsOfProcess(pid_t pid);
}
