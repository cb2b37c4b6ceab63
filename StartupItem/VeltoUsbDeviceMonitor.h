// Tells its observer about every attached USB device of the maker's vendor
// id, those attached before Start included, on the run loop of the thread
// that started it. Removals are not reported. When its notification ends
// (the device registry went away) it disarms itself and says so.
#pragma once
#include <Foundation/Foundation.h>
#include <IOKit/IOKitLib.h>

#include <CantorDriverLink.h>

#include "PDeviceObserver.h"

class VeltoUsbDeviceMonitor : public NSObject {
public:
    // Not armed; the observer is not retained.
    VeltoUsbDeviceMonitor *initWithObserver(PDeviceObserver *observer);

    // True when this call armed the monitor; devices already attached are
    // reported before it returns.
    Boolean Start();
    void Stop();

    Boolean IsRunning() const { return fRunning; }
    // Why the last Start failed, or null.
    const char *ErrorDescription() const { return fErrorDescription; }
    // The result of the IOKit call that failed the last Start, or 0.
    kern_return_t ErrorResult() const { return fErrorResult; }

    static void sDeviceAdded(void *monitor, io_iterator_t iterator);

protected:
    void dealloc() override;

private:
    IONotificationPortRef fNotifyPort = nullptr;
    io_iterator_t fAddIter = 0;
    const char *fErrorDescription = nullptr;
    kern_return_t fErrorResult = KERN_SUCCESS;
    Boolean fRunning = false;
    PDeviceObserver *fObserver = nullptr;
};
