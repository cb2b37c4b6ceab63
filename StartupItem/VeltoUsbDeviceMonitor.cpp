#include "VeltoUsbDeviceMonitor.h"

#include <CoreFoundation/CoreFoundation.h>

#include "VeltoShDrCantorUsbDeviceEntry.h"

VeltoUsbDeviceMonitor *VeltoUsbDeviceMonitor::initWithObserver(PDeviceObserver *observer) {
    NSObject::init();
    fObserver = observer;
    return this;
}

Boolean VeltoUsbDeviceMonitor::Start() {
    if (fRunning) return false;
    fErrorResult = KERN_SUCCESS;
    mach_port_t masterPort = MACH_PORT_NULL;
    if ((fErrorResult = IOMasterPort(MACH_PORT_NULL, &masterPort)) != KERN_SUCCESS) {
        fErrorDescription = "Failed to get master port\n";
        return false;
    }
    CFMutableDictionaryRef matching = IOServiceMatching(kProviderClass);
    if (!matching) {
        fErrorDescription = "Unable to create matching dictionary\n";
    } else {
        fNotifyPort = IONotificationPortCreate(masterPort);
        if (!fNotifyPort) {
            fErrorResult = kIOReturnNoResources;
            CFRelease(matching);
        } else {
            CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(fNotifyPort), kCFRunLoopDefaultMode);
            // The registration consumes the matching dictionary.
            fErrorResult = IOServiceAddMatchingNotification(fNotifyPort, kIOFirstMatchNotification, matching, sDeviceAdded, this, &fAddIter);
            // Marked armed first, so that Stop undoes a failed registration
            // as it disarms a running monitor: one way out.
            fRunning = true;
            if (fErrorResult == KERN_SUCCESS) {
                // Draining the iterator reports what is attached now and
                // arms the notification for later devices.
                sDeviceAdded(this, fAddIter);
            } else {
                Stop();
            }
        }
    }
    mach_port_deallocate(mach_task_self(), masterPort);
    return fRunning;
}

void VeltoUsbDeviceMonitor::Stop() {
    if (!fRunning) return;
    if (fNotifyPort) {
        IONotificationPortDestroy(fNotifyPort);
        fNotifyPort = nullptr;
    }
    if (fAddIter) {
        IOObjectRelease(fAddIter);
        fAddIter = 0;
    }
    fRunning = false;
}

void VeltoUsbDeviceMonitor::dealloc() {
    Stop();
    NSObject::dealloc();
}

void VeltoUsbDeviceMonitor::sDeviceAdded(void *reference, io_iterator_t iterator) {
    VeltoUsbDeviceMonitor *monitor = static_cast<VeltoUsbDeviceMonitor *>(reference);
    while (io_object_t object = IOIteratorNext(iterator)) {
        CFTypeRef vendor = IORegistryEntryCreateCFProperty(object, CFSTR("idVendor"), kCFAllocatorDefault, 0);
        if (!vendor) {
            IOObjectRelease(object);
            continue;
        }
        SInt32 vendorId = 0;
        if (CFGetTypeID(vendor) != CFNumberGetTypeID() || !CFNumberGetValue(static_cast<CFNumberRef>(vendor), kCFNumberSInt32Type, &vendorId) ||
            vendorId != kCantorVendorId) {
            CFRelease(vendor);
            IOObjectRelease(object);
            continue;
        }
        // The entry takes over the object's reference.
        VeltoShDrCantorUsbDeviceEntry *entry = NSAlloc<VeltoShDrCantorUsbDeviceEntry>()->initWithRegistryObject(object);
        if (entry) {
            if (monitor->fObserver) monitor->fObserver->DeviceAdded(entry);
            entry->release();
        } else {
            IOObjectRelease(object);
        }
        CFRelease(vendor);
    }
    // An iterator that is no longer valid after the drain belongs to a
    // notification that has ended: nothing will be reported through it again.
    if (monitor->fRunning && iterator == monitor->fAddIter && !IOIteratorIsValid(iterator)) {
        monitor->Stop();
        if (monitor->fObserver) monitor->fObserver->DeviceMonitorEnded();
    }
}
