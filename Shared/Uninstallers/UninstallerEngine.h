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
// The person asked to stop (the value of userCanceledErr).
enum { kUninstallerStopped = -128 };

// Always sets *outLog (an autoreleased string): the combined log of the
// root and user scripts; when the status is a failure (neither 0 nor
// kUninstallerItemsKept), the failure text followed by what the scripts
// logged before it.
OSStatus UninstallerEngine(CFStringRef *outLog, int flags);

// Progress and stopping, for a window or a terminal that shows the
// uninstall while it runs (the engine then runs on a thread of its own).
// The progress procedure is called on the engine's thread with the step
// now being done; a stop asked for (from any thread) takes effect after the
// step being done: the engine then answers kUninstallerStopped, its log
// saying what was done and what was not.
typedef void (*UninstallerProgressProc)(CFStringRef step);
void UninstallerEngineSetProgress(UninstallerProgressProc progress);
void UninstallerEngineReportProgress(CFStringRef step);
void UninstallerEngineRequestStop(void);
bool UninstallerEngineStopRequested(void);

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
