// Process Manager: the processes of the person's session.
//
// A serial number names a process by its id: {0, pid}. {0, 0} is no
// process, {0, 1} the system process (pid 1 plays it), {0, 2} the current
// process. The walk (GetNextProcess) goes through the session's processes
// (those of the caller's real user id, kernel threads aside) in increasing
// serial number order; a process that ends while it is walked is still
// described as it was when the walk reached it.
//
// The session's authentication agent (the program that shows the password
// dialog of the system's authority) is reported as the system's
// authentication dialog process: its bundle location is the bundle
// "SecurityAgent.bundle" that the running application carries in its
// resources. Any other process is located at the bundle that holds its
// executable (Name.app/Contents/MacOS/...), or else at its executable's
// folder (a folder that is no bundle).
//
// SetFrontProcess asks the window manager (X11, through the active-window
// request) to activate the process's windows. Without a display, or with a
// window manager that does not take the request, it answers
// connectionInvalid; a process without windows gives appIsDaemon.
#pragma once
#include <Carbon/Files.h>

CF_EXTERN_C_BEGIN

enum {
    procNotFound = -600,
    appIsDaemon = -606,
    connectionInvalid = -609,
};

typedef struct ProcessSerialNumber {
    UInt32 highLongOfPSN;
    UInt32 lowLongOfPSN;
} ProcessSerialNumber;
typedef ProcessSerialNumber *ProcessSerialNumberPtr;

// The descriptor type of a serial number in events.
enum { typeProcessSerialNumber = 0x70736E20 };  // 'psn '

enum {
    kNoProcess = 0,
    kSystemProcess = 1,
    kCurrentProcess = 2,
};

// The process after *psn ({0, kNoProcess} starts the walk); procNotFound
// after the last one.
OSErr GetNextProcess(ProcessSerialNumber *psn);
OSStatus GetProcessBundleLocation(const ProcessSerialNumber *psn, FSRef *location);
OSErr SetFrontProcess(const ProcessSerialNumber *psn);
OSErr GetCurrentProcess(ProcessSerialNumber *psn);
OSErr SameProcess(const ProcessSerialNumber *psn1, const ProcessSerialNumber *psn2, Boolean *result);

CF_EXTERN_C_END
