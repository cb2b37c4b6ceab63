// The service's controller: owns the mixer settings, the mixer user client
// and the USB device monitor, and decides at each attach of a Cantor whether
// to restore the saved mixer values or to have the device re-enumerated.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <atomic>
#include <functional>
#include <list>
#include <thread>

#include "PDeviceObserver.h"

class VeltoShDrCantorUsbDeviceEntry;
class VeltoUsbCantorPreferences;
class VeltoUsbCantorUserClient;
class VeltoUsbDeviceMonitor;

#define kCantorCSVersionText "1.9.1"
#define kReenumerationFailedMessage "Unable to obtain access to Rapidline USB device. Try re-installing the Velto software.\n"

enum {
    kConnectAttempts = 6,
    kConnectRetryTicks = 15,  // 1/60 s each
    // After six failed attempts the next six come this much later, then
    // twice as late each time, up to the longest pause.
    kConnectLaterSeconds = 5,
    kConnectLaterSecondsLongest = 60,
    // While the device registry cannot be reached: the first pause before
    // monitoring is tried again, doubled after each failure up to the
    // longest; at start the service gives up once its pauses would pass
    // the start window.
    kMonitorRetryTicks = 15,
    kMonitorRetryTicksLongest = 8 * 60,
    kMonitorStartWindowTicks = 30 * 60,
};

class ConfigurationService : public NSObject, public PDeviceObserver {
public:
    ConfigurationService *init();
    ConfigurationService *initArg(SInt32 argc);
    // Nil when the version was asked for ("-v" or "-V" as the first
    // argument) or a collaborator could not be made.
    ConfigurationService *initArg(SInt32 argc, char **argv);

    // Runs the main run loop until a stop is requested, starting the device
    // monitor again whenever the device registry went away. The exit status:
    // 0 after a stop, 1 when monitoring could not be started at all.
    int Run();

    // A Cantor whose connection or re-enumeration has to wait is handled on
    // a thread of its own, so that no other attach waits for it.
    void DeviceAdded(VeltoShDrCantorUsbDeviceEntry *entry) override;
    // Stops the run loop, so that Run starts monitoring again.
    void DeviceMonitorEnded() override;
    // The value of "VeltoDriverType" below the device, for the caller to
    // release, or null.
    CFTypeRef GetDriverType(VeltoShDrCantorUsbDeviceEntry *entry);
    Boolean ReenumerateDevice(VeltoShDrCantorUsbDeviceEntry *entry);

    // Whether a re-enumeration was asked for in this run (for all Cantors).
    static Boolean IsReenumerated();
    // "-v" or "-V" as the first argument.
    static Boolean IsVersionRequest(SInt32 argc, char **argv);

protected:
    void dealloc() override;

private:
    struct Task {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    Boolean StartMonitoringAgain(Boolean untilStopped);
    void RestoreSavedValues(VeltoUsbCantorPreferences *preferences, VeltoUsbCantorUserClient *userClient);
    // The attempts after a first failed one, on a task's thread.
    void ConnectLater(VeltoShDrCantorUsbDeviceEntry *entry);
    // Runs `work` on a thread of its own with a reference to the entry.
    void InBackground(VeltoShDrCantorUsbDeviceEntry *entry, std::function<void(VeltoShDrCantorUsbDeviceEntry *)> work);
    void JoinTasks(Boolean finishedOnly);
    // A stop was requested, or the service is being torn down.
    Boolean Stopping() const;

    VeltoUsbDeviceMonitor *fDeviceMonitor = nullptr;
    VeltoUsbCantorPreferences *fPreferences = nullptr;
    VeltoUsbCantorUserClient *fUserClient = nullptr;
    std::list<Task> fTasks;  // used by the main thread only
    std::atomic<bool> fTearingDown{false};
};
