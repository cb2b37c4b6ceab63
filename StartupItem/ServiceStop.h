// The service's stop request. SIGINT and SIGTERM make it, on whatever thread
// they land: it stops the main run loop, ends every pause of the service's
// clock at once (they wait on the same descriptor) and tells every piece of
// work still running to give up.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

namespace ServiceStop {

// Handles SIGINT and SIGTERM from now on, whatever the parent left them as
// (ignored, blocked). Safe to call again.
void InstallHandlers();
// The run loop that a stop request stops.
void SetRunLoop(CFRunLoopRef runLoop);
// What the handlers do; async-signal-safe.
void Request();
bool IsRequested();
// Readable from the first request on (it is never read, so it stays so);
// -1 before InstallHandlers.
int Descriptor();

}  // namespace ServiceStop
