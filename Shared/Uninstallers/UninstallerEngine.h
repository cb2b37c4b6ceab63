// The uninstall engine: runs the uninstall script as root through the
// helper tool, then the per-user script, and answers a status with the log.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <Carbon/Carbon.h>

CF_EXTERN_C_BEGIN

// Engine option bits.
enum { kUninstallerPruneMIDI = 1 };

// The root script's result when it kept some listed items (each with its
// reason in the log): everything else went, and the per-user part ran.
enum { kUninstallerItemsKept = 3 };

// Always sets *outLog (an autoreleased string): the combined log of the
// root and user scripts; when the status is a failure (neither 0 nor
// kUninstallerItemsKept), the failure text followed by what the scripts
// logged before it.
OSStatus UninstallerEngine(CFStringRef *outLog, int flags);

// Removes a copy of the helper tool (set-user-ID root once it repaired
// itself) that a run which was killed or crashed left in the user's folders.
void UninstallerRemoveLeftoverTool(void);

// Brings the system's authentication dialog process to the front while the
// helper tool may be asking for a password (a thread of its own).
void *UninstallerTask(void *unused);
OSStatus HappyProcessEventHandler(EventHandlerCallRef callRef, EventRef event, void *userData);
EventHandlerUPP GetHappyProcessEventHandlerUPP(void);
OSStatus BringProcessForwardIfItIsSecurityAgent(ProcessSerialNumber psn, bool *found);

CF_EXTERN_C_END
