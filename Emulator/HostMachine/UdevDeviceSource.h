// The host machine's device source: USB devices from udev (libudev), first
// those already there, then a monitor's events; no polling and no parsing
// of uevents of our own.
//
// A USB device the table wants is reported once the kernel has decided which
// drivers hold it (its "bind" event, or a driver already bound when it is
// enumerated), with the sound card the kernel's USB audio driver bound below
// it, if any. Cards that come or go later are reported on their own.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "HostLog.h"
#include "UsbDeviceInfo.h"

struct udev;
struct udev_monitor;

namespace CantorHostMachine {

class UdevDeviceSource {
public:
    struct Events {
        virtual ~Events() = default;
        virtual void DeviceArrived(const UsbDeviceInfo &device) = 0;
        virtual void DeviceGone(const std::string &syspath) = 0;
        virtual void CardBound(const std::string &syspath, int card) = 0;
        virtual void CardUnbound(const std::string &syspath, int card) = 0;
    };
    using Wanted = std::function<bool(std::uint16_t vendor, std::uint16_t product)>;

    UdevDeviceSource(Wanted wanted, LogLine log);
    ~UdevDeviceSource();
    UdevDeviceSource(const UdevDeviceSource &) = delete;
    UdevDeviceSource &operator=(const UdevDeviceSource &) = delete;

    // Arms the monitor, then reports the devices already there. False, with
    // the reason, when udev cannot be reached.
    bool Start(Events &events, std::string &error);
    // The monitor's descriptor: readable when events wait.
    int Descriptor() const;
    // Handles every event waiting. When the kernel dropped events (the
    // monitor's buffer overflowed), what is there is enumerated again and the
    // differences reported.
    void Dispatch(Events &events);

    // Enumerates what is there and reports how it differs from what was
    // reported: what Dispatch does when events were dropped.
    void Resync(Events &events);

    // A device's card, as sysfs shows it now (also after a reset).
    std::optional<int> CardBelow(const std::string &syspath);

private:
    struct Known {
        UsbDeviceInfo info;
        bool reported = false;
    };
    void Added(udev_device *device, Events &events);
    void Bound(const std::string &syspath, Events &events);
    void SoundEvent(udev_device *device, const char *action, Events &events);
    Known *Owner(const std::string &soundSyspath);

    Wanted fWanted;
    LogLine fLog;
    udev *fUdev = nullptr;
    udev_monitor *fMonitor = nullptr;
    std::map<std::string, Known> fKnown;  // by syspath
};

// The card number of a sound device "controlC3"; none for any other name.
std::optional<int> CardOfControlName(const char *sysname);

}  // namespace CantorHostMachine
