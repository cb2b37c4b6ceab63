/*
 * Handles each attached Cantor in one of two ways: if the first driver type found below the device
 * is the primary one, the saved mixer values are written through a user client; otherwise a
 * re-enumeration is asked for, once for all devices. initArg builds the collaborators and starts
 * the monitor, which calls back into DeviceAdded, while Run keeps the main thread in its run loop
 * and restarts a lost monitor. Work that has to wait moves to threads kept in fTasks. The task
 * list and the re-enumeration flag belong to the main thread, and dealloc joins the threads before
 * it releases the collaborators.
 */
#include "ConfigurationService.h"

#include <Carbon/Carbon.h>
#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <syslog.h>

#include "ServiceLog.h"
#include "ServiceManagerNotify.h"
#include "ServiceStop.h"
#include "VTUSBReEnumerate.h"
#include "VeltoShDrCantorUsbDeviceEntry.h"
#include "VeltoUsbCantorPreferences.h"
#include "VeltoUsbCantorUserClient.h"
#include "VeltoUsbDeviceMonitor.h"

namespace {

// At most one re-enumeration is asked for per run, for all Cantors together.
Boolean isReenumerated = false;

const char kDriverTypeKey[] = "VeltoDriverType";
const char kPrimaryDriverType[] = "Primary";

// The location starts at 0, so a log line shows 0x00000000 if the call leaves it unset.
UInt32 LocationOf(VeltoShDrCantorUsbDeviceEntry *entry) {
    UInt32 location = 0;
    entry->GetLocationId(&location);
    return location;
}

}  // namespace

// A count of -1 fails the argc > 1 test in IsVersionRequest, so this form never ends as a version
// request.
ConfigurationService *ConfigurationService::init() { return initArg(-1); }

ConfigurationService *ConfigurationService::initArg(SInt32 argc) { return initArg(argc, nullptr); }

// Each early exit releases the half-built object and returns null, so callers must go on with the
// returned pointer, not the allocated one. dealloc copes with this because members not yet made
// are still null.
ConfigurationService *ConfigurationService::initArg(SInt32 argc, char **argv) {
    NSObject::init();
    if (IsVersionRequest(argc, argv)) {
        std::puts(kCantorCSVersionText);
        release();
        return nullptr;
    }
    fPreferences = NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true);
    if (!fPreferences) {
        release();
        return nullptr;
    }
    fUserClient = NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(fPreferences);
    if (!fUserClient) {
        release();
        return nullptr;
    }
    fDeviceMonitor = NSAlloc<VeltoUsbDeviceMonitor>()->initWithObserver(this);
    if (!fDeviceMonitor) {
        release();
        return nullptr;
    }
    // Must stay last: the attaches it reports reach DeviceAdded, which already uses fPreferences
    // and fUserClient. A failed start is not handled here; Run finds the monitor not running and
    // tries again.
    fDeviceMonitor->Start();  // reports the Cantors attached now
    return this;
}

// The first pass gives StartMonitoringAgain a limited time; once a running monitor has been lost,
// it may try until a stop. A false result therefore means either a stop (status 0) or a start
// window used up (status 1).
int ConfigurationService::Run() {
    Boolean lost = false;
    for (;;) {
        if (!fDeviceMonitor->IsRunning() && !StartMonitoringAgain(lost)) return ServiceStop::IsRequested() ? 0 : 1;
        if (lost) ServiceLog(LOG_NOTICE, "Monitoring USB devices again; the Cantors attached now are handled as new attaches");
        NotifyServiceManager("READY=1");
        CFRunLoopRun();
        if (ServiceStop::IsRequested()) {
            NotifyServiceManager("STOPPING=1");
            return 0;
        }
        // The run loop can also return while the monitor still runs; then nothing counts as lost
        // and the loop is simply entered again.
        lost = !fDeviceMonitor->IsRunning();
        if (lost) ServiceLog(LOG_WARNING, "Lost the device registry (its notification port hung up); monitoring USB devices again");
    }
}

// Pauses first and starts afterwards, since the caller has just seen the monitor down. With
// untilStopped false the pauses run 15, 30, 60, 120, 240, 480 and 480 ticks, 1425 in all; another
// 480 would make 1905, beyond the window of 1800, so it gives up after seven retries.
Boolean ConfigurationService::StartMonitoringAgain(Boolean untilStopped) {
    unsigned long pause = kMonitorRetryTicks, waited = 0;
    Boolean loggedLongest = false;
    for (;;) {
        char cause[96];
        // A kernel error code is worded by IOReturnDescription, which also serves when the monitor
        // has no text. Otherwise the monitor's own text is used, cut at its first line break to
        // keep the log entry on one line.
        if (fDeviceMonitor->ErrorResult() != KERN_SUCCESS || !fDeviceMonitor->ErrorDescription()) {
            IOReturnDescription(fDeviceMonitor->ErrorResult(), cause, sizeof cause);
        } else {
            std::snprintf(cause, sizeof cause, "%s", fDeviceMonitor->ErrorDescription());
            cause[std::strcspn(cause, "\n")] = '\0';
        }
        if (!untilStopped && waited + pause > kMonitorStartWindowTicks) {
            ServiceLog(LOG_ERR, "Cannot start monitoring USB devices: %s", cause);
            return false;
        }
        // Each growing pause is logged, but the longest only once, as "every 8.00 s", so a long
        // outage does not fill the log.
        if (pause < kMonitorRetryTicksLongest || !loggedLongest) {
            loggedLongest = pause >= kMonitorRetryTicksLongest;
            ServiceLog(LOG_WARNING, "Cannot monitor USB devices: %s; trying again %s %.2f s", cause, loggedLongest ? "every" : "in",
                       static_cast<double>(pause) / 60);
        }
        Delay(pause, nullptr);
        if (ServiceStop::IsRequested()) return false;
        waited += pause;
        if (fDeviceMonitor->Start()) return true;
        pause = std::min<unsigned long>(pause * 2, kMonitorRetryTicksLongest);
    }
}

// Stops the loop of the calling thread, so it has to be called on the thread that is inside Run.
void ConfigurationService::DeviceMonitorEnded() { CFRunLoopStop(CFRunLoopGetCurrent()); }

Boolean ConfigurationService::Stopping() const { return fTearingDown.load() || ServiceStop::IsRequested(); }

void ConfigurationService::InBackground(VeltoShDrCantorUsbDeviceEntry *entry, std::function<void(VeltoShDrCantorUsbDeviceEntry *)> work) {
    // Finished tasks are cleared here, at each new one, so the list does not grow with every
    // attach.
    JoinTasks(true);
    // The monitor drops its reference right after DeviceAdded returns; this one lasts until the
    // work is done, or is given back below if no thread could be started.
    entry->retain();
    Task &task = fTasks.emplace_back();
    try {
        // The thread keeps a reference to its list element, which std::list leaves in place while
        // others are added or erased. The done flag is set last, so a join after it has hardly
        // anything left to wait for.
        task.thread = std::thread([entry, work = std::move(work), &task] {
            work(entry);
            entry->release();
            task.done.store(true);
        });
    } catch (const std::system_error &error) {
        ServiceLog(LOG_ERR, "Cannot start the work for the Cantor at location 0x%08x: %s", static_cast<unsigned>(LocationOf(entry)),
                   error.what());
        entry->release();
        fTasks.pop_back();
    }
}

// With finishedOnly, tasks still running are passed over and the caller does not wait for their
// work; without it, the call blocks until each thread has ended. The join must come before the
// erase, because destroying a joinable std::thread terminates the process.
void ConfigurationService::JoinTasks(Boolean finishedOnly) {
    for (auto task = fTasks.begin(); task != fTasks.end();) {
        if (finishedOnly && !task->done.load()) {
            ++task;
            continue;
        }
        task->thread.join();
        task = fTasks.erase(task);
    }
}

void ConfigurationService::dealloc() {
    // Tasks that wait give up at once; their results are no longer wanted.
    fTearingDown.store(true);
    // The tasks call methods of this object, so they must have ended before its members go.
    JoinTasks(false);
    if (fDeviceMonitor) {
        fDeviceMonitor->Stop();
        fDeviceMonitor->release();
        fDeviceMonitor = nullptr;
    }
    if (fUserClient) {
        fUserClient->Disconnect();
        fUserClient->release();
        fUserClient = nullptr;
    }
    if (fPreferences) {
        fPreferences->release();
        fPreferences = nullptr;
    }
    NSObject::dealloc();
}

Boolean ConfigurationService::IsReenumerated() { return isReenumerated; }

Boolean ConfigurationService::IsVersionRequest(SInt32 argc, char **argv) {
    return argc > 1 && argv && argv[1] && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "-V") == 0);
}

void ConfigurationService::DeviceAdded(VeltoShDrCantorUsbDeviceEntry *entry) {
    // A null entry clears the flag, so a later attach may ask for a re-enumeration again.
    if (!entry) {
        isReenumerated = false;
        return;
    }
    UInt32 productId = 0;
    if (!entry->GetProductId(&productId) || productId != kCantorProductId) return;

    // A re-enumeration may wait up to ten seconds for a device held open.
    auto reenumerateOnce = [this, entry] {
        if (isReenumerated) return;
        // Raised before the work starts and left up whatever its result, so a second Cantor
        // attached during the wait does not start another one.
        isReenumerated = true;
        InBackground(entry, [this](VeltoShDrCantorUsbDeviceEntry *device) { ReenumerateDevice(device); });
    };
    CFTypeRef driverType = GetDriverType(entry);
    if (!driverType) {
        reenumerateOnce();
        return;
    }
    CFStringRef primary = CFStringCreateWithCString(kCFAllocatorDefault, kPrimaryDriverType, kCFStringEncodingMacRoman);
    if (!primary) {
        CFRelease(driverType);
        return;
    }
    // The registry property can be of any Core Foundation type, so the type is checked before the
    // value is compared as a string.
    const bool isPrimary = CFGetTypeID(driverType) == CFStringGetTypeID() &&
                           CFStringCompare(static_cast<CFStringRef>(driverType), primary, 0) == kCFCompareEqualTo;
    if (!isPrimary) {
        reenumerateOnce();
    } else {
        // The user client below this device, not the first in the registry:
        // with several Cantors attached, the one just attached is restored.
        // The first attempt is made here; the others, with their pauses,
        // on a thread of this Cantor's own.
        if (fUserClient->Connect(entry->GetRegistryEntry(), kCantorUserClientClass, VeltoUsbCantorUserClient::ListenForData) == kIOReturnSuccess) {
            RestoreSavedValues(fPreferences, fUserClient);
        } else {
            InBackground(entry, [this](VeltoShDrCantorUsbDeviceEntry *device) { ConnectLater(device); });
        }
        // The previous attach's connection, closed once the values are in.
        fUserClient->CloseReplacedConnection();
    }
    CFRelease(primary);
    CFRelease(driverType);
}

// Works only on the objects passed in, so the main thread and a ConnectLater thread can each run
// it with their own pair.
void ConfigurationService::RestoreSavedValues(VeltoUsbCantorPreferences *preferences, VeltoUsbCantorUserClient *userClient) {
    // A settings file that exists but cannot be read leaves the device as it is.
    SInt32 cause = 0;
    if (preferences->LoadPreferencesWithResult(&cause) == kPrefLoadUnreadable) {
        ServiceLog(LOG_ERR, "The settings file could not be read (%s); the Cantor keeps its values.",
                   cause == coreFoundationUnknownErr ? "damaged" : std::strerror(cause));
    } else if (!preferences->SetPreferences(userClient)) {
        ServiceLog(LOG_ERR, "Cannot write the saved values into the Cantor: its driver refused them or went away");
    }
}

void ConfigurationService::ConnectLater(VeltoShDrCantorUsbDeviceEntry *entry) {
    // Objects of this thread's own: the main thread keeps using its own.
    NSRef<VeltoUsbCantorPreferences> preferences{NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true)};
    // Without preferences there is no user client either, so the one test below covers both
    // allocations.
    NSRef<VeltoUsbCantorUserClient> userClient{preferences ? NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(preferences.get())
                                                           : nullptr};
    const unsigned location = LocationOf(entry);
    if (!userClient) {
        ServiceLog(LOG_ERR, "Cannot restore the Cantor at location 0x%08x: no memory for its connection", location);
        return;
    }
    for (int failed = 1;; ++failed) {  // the first attempt failed on the main thread
        Delay(kConnectRetryTicks, nullptr);
        if (Stopping()) return;
        if (failed % kConnectAttempts == 0) {
            UInt32 productId = 0;
            if (!entry->GetProductId(&productId)) return;  // gone: unplugged, or the registry went away
            const int round = failed / kConnectAttempts;
            // Rounds 1 to 5 give 5, 10, 20, 40 and 80 s, the last cut to 60, where it stays. The
            // shift is held at 8 (5 << 8 is 1280) so that it cannot overflow however long the
            // attempts go on.
            const int later = std::min(kConnectLaterSeconds << std::min(round - 1, 8), static_cast<int>(kConnectLaterSecondsLongest));
            if (round == 1) {
                ServiceLog(LOG_ERR,
                           "Cannot connect to the driver of the Cantor at location 0x%08x: its user client refused %d attempts or is "
                           "missing; trying again in %d s, then less often",
                           location, static_cast<int>(kConnectAttempts), later);
            }
            // Delay counts in 1/60 s, hence the factor. This pause comes on top of the short one
            // above, and the stop test has to be repeated after it.
            Delay(static_cast<unsigned long>(later) * 60, nullptr);
            if (Stopping()) return;
        }
        if (userClient->Connect(entry->GetRegistryEntry(), kCantorUserClientClass, VeltoUsbCantorUserClient::ListenForData) == kIOReturnSuccess) {
            RestoreSavedValues(preferences.get(), userClient.get());
            userClient->Disconnect();  // the connection served the restore only
            return;
        }
    }
}

// Walks all levels below the device and takes the first value it meets. Null stands both for a
// failed lookup and for a property that no entry carries; DeviceAdded answers both with a
// re-enumeration.
CFTypeRef ConfigurationService::GetDriverType(VeltoShDrCantorUsbDeviceEntry *entry) {
    io_iterator_t iterator = 0;
    if (IORegistryEntryCreateIterator(entry->GetRegistryEntry(), kIOServicePlane, kIORegistryIterateRecursively, &iterator) != KERN_SUCCESS) {
        return nullptr;
    }
    CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, kDriverTypeKey, kCFStringEncodingMacRoman);
    if (!key) {
        IOObjectRelease(iterator);
        return nullptr;
    }
    CFTypeRef value = nullptr;
    while (!value) {
        io_registry_entry_t child = IOIteratorNext(iterator);
        if (!child) break;
        // The property is a created object with its own reference, so it outlives the entry
        // released next.
        value = IORegistryEntryCreateCFProperty(child, key, kCFAllocatorDefault, 0);
        IOObjectRelease(child);
    }
    CFRelease(key);
    IOObjectRelease(iterator);
    return value;
}

Boolean ConfigurationService::ReenumerateDevice(VeltoShDrCantorUsbDeviceEntry *entry) {
    io_service_t device = entry->GetRegistryEntry();
    IOObjectRetain(device);  // the re-enumeration consumes this call's own reference
    long failure = 0;
    Boolean result = VT_USB_ReEnumerateDevice(device, &failure);
    if (!result && !Stopping()) {  // a wait cut short by a stop is no failure of the device
        char cause[96];
        // The message ends in a line break, which ServiceLog strips.
        ServiceLog(LOG_ERR, "%s", kReenumerationFailedMessage);
        ServiceLog(LOG_ERR, "The re-enumeration of the Cantor at location 0x%08x failed: %s", static_cast<unsigned>(LocationOf(entry)),
                   IOReturnDescription(static_cast<int>(failure), cause, sizeof cause));
    }
    return result;
}
