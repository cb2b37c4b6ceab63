// Platform-internal: what an outer event loop (a GUI toolkit's) needs to
// drive a run loop instead of blocking in CFRunLoopRunInMode. It watches the
// wake descriptor and the enabled source descriptors, sets its own timer for
// the next fire date, and then runs one pass: CFRunLoopRunInMode(mode, 0, false).
#pragma once
#include <CoreFoundation/CFRunLoop.h>

CF_EXTERN_C_BEGIN

// Readable whenever sources or timers change or the loop is woken or stopped.
int _CFRunLoopGetWakeDescriptor(CFRunLoopRef rl);
// The descriptors of the mode's enabled sources (up to capacity; the answer is
// the full count) and the earliest fire date of its timers (HUGE_VAL: none).
CFIndex _CFRunLoopCopyWaitState(CFRunLoopRef rl, CFStringRef mode, int *descriptors, CFIndex capacity,
                                CFAbsoluteTime *nextTimerFireDate);

CF_EXTERN_C_END
