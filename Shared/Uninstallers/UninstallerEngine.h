// The uninstall engine: runs the uninstall script as root through the
// helper tool, then the per-user script, and answers a status with the log.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <Carbon/Carbon.h>

CF_EXTERN_C_BEGIN

// Engine option bits.
enum { kUninstallerPruneMIDI = 1 };

// Always sets *outLog (an autoreleased string): the combined log of the
// root and user scripts, or the failure text when the status is not 0.
OSStatus UninstallerEngine(CFStringRef *outLog, int flags);

// Brings the system's authentication dialog process to the front while the
// helper tool may be asking for a password (a thread of its own).
void *UninstallerTask(void *unused);
OSStatus HappyProcessEventHandler(EventHandlerCallRef callRef, EventRef event, void *userData);
EventHandlerUPP GetHappyProcessEventHandlerUPP(void);
OSStatus BringProcessForwardIfItIsSecurityAgent(ProcessSerialNumber psn, bool *found);

CF_EXTERN_C_END
