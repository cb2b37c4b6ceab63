#include "ServiceMain.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <csignal>

#include "ConfigurationService.h"

namespace {

// Set before the handler is installed; read in signal context.
CFRunLoopRef volatile sRunLoop = nullptr;

}  // namespace

void SignalHandler(int) {
    if (sRunLoop) CFRunLoopStop(sRunLoop);
}

int ServiceMain(int argc, char **argv) {
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    sRunLoop = CFRunLoopGetCurrent();
    std::signal(SIGINT, SignalHandler);
    ConfigurationService *service = NSAlloc<ConfigurationService>()->initArg(argc, argv);
    if (service) {
        // A SIGINT that came while the first attach reports were handled is
        // kept by the run loop, which then returns at once.
        CFRunLoopRun();
        service->release();
    }
    pool->release();
    return 0;
}
