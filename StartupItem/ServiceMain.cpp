/*
 * Sets up stop handling, the clock and the run loop before it creates the controller, because the
 * controller can already report devices and start waiting work while it is being built.
 */
#include "ServiceMain.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <syslog.h>

#include "ConfigurationService.h"
#include "ServiceClock.h"
#include "ServiceLog.h"
#include "ServiceStop.h"

void SignalHandler(int) { ServiceStop::Request(); }

int ServiceMain(int argc, char **argv, ServiceClock *clock) {
    // Already done before the first constructor in the executables; again
    // for a caller that has no such start.
    ServiceStop::InstallHandlers();
    // Static, because the platform keeps using the clock after this function's locals are gone.
    static ServiceClock sClock;
    Platform::SetClock(clock ? clock : &sClock);
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    ServiceStop::SetRunLoop(CFRunLoopGetCurrent());
    int status = 0;
    ConfigurationService *service = NSAlloc<ConfigurationService>()->initArg(argc, argv);
    if (service) {
        status = service->Run();
        service->release();
    } else if (!ConfigurationService::IsVersionRequest(argc, argv)) {
        ServiceLog(LOG_ERR, "Cannot start: no memory for the settings, the driver connection or the device monitor");
        status = 1;
    }
    pool->release();
    return status;
}
