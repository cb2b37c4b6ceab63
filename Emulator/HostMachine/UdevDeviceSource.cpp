/*
 * Turns udev's reports on USB devices and sound cards into arrival, departure and card events.
 * Start arms the monitor and runs Resync to pick up what is already plugged in; after that,
 * Dispatch drains the monitor and feeds the same Added and Bound steps. They share fKnown, keyed
 * by syspath, which holds each device accepted and whether it has been reported: a device is
 * entered when seen but announced only once it has a driver. When events were lost, Resync
 * compares fKnown with a fresh enumeration and reports the differences.
 */
#include "UdevDeviceSource.h"

#include <libudev.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

namespace CantorHostMachine {

namespace {

// Room for a burst of events while the machine is busy; a monitor that
// still overflows is caught up by a rescan.
constexpr int kReceiveBufferBytes = 4 << 20;

// Owns one libudev reference, which the destructor drops on every way out of a scope. Copying is
// deleted because two owners would release the same reference twice.
struct DeviceRef {
    udev_device *device;
    explicit DeviceRef(udev_device *d) : device(d) {}
    ~DeviceRef() {
        if (device) udev_device_unref(device);
    }
    DeviceRef(const DeviceRef &) = delete;
    DeviceRef &operator=(const DeviceRef &) = delete;
};

struct EnumerateRef {
    udev_enumerate *enumerate;
    explicit EnumerateRef(udev *u) : enumerate(udev_enumerate_new(u)) {}
    ~EnumerateRef() {
        if (enumerate) udev_enumerate_unref(enumerate);
    }
    EnumerateRef(const EnumerateRef &) = delete;
    EnumerateRef &operator=(const EnumerateRef &) = delete;
};

// The devtype check leaves out a device's interfaces, which are in the "usb" subsystem as well.
bool IsUsbDevice(udev_device *device) {
    const char *subsystem = udev_device_get_subsystem(device);
    const char *type = udev_device_get_devtype(device);
    return subsystem && type && std::strcmp(subsystem, "usb") == 0 && std::strcmp(type, "usb_device") == 0;
}

// The slash after the parent's path matters: a path under ".../1-10" starts with ".../1-1" too,
// but does not belong to that device.
bool Below(const std::string &child, const std::string &parent) {
    return child.size() > parent.size() + 1 && child.compare(0, parent.size(), parent) == 0 && child[parent.size()] == '/';
}

std::string_view Attribute(udev_device *device, const char *name) {
    const char *value = udev_device_get_sysattr_value(device, name);
    return value ? value : "";
}

}  // namespace

// Accepts the prefix followed by one to three characters that must parse as a number to the end:
// "controlC2" gives 2, while "controlC", "controlC1x" and "pcmC0D0p" give none.
std::optional<int> CardOfControlName(const char *sysname) {
    std::string_view name = sysname ? sysname : "";
    constexpr std::string_view kPrefix = "controlC";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > kPrefix.size() + 3) return std::nullopt;
    int card = 0;
    auto [end, error] = std::from_chars(name.data() + kPrefix.size(), name.data() + name.size(), card);
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return card;
}

UdevDeviceSource::UdevDeviceSource(Wanted wanted, LogLine log) : fWanted(std::move(wanted)), fLog(std::move(log)) {}

UdevDeviceSource::~UdevDeviceSource() {
    if (fMonitor) udev_monitor_unref(fMonitor);
    if (fUdev) udev_unref(fUdev);
}

// On failure, handles already made stay in the members, and the destructor releases them.
bool UdevDeviceSource::Start(Events &events, std::string &error) {
    fUdev = udev_new();
    if (!fUdev) {
        error = std::string("udev cannot be used: ") + std::strerror(errno);
        return false;
    }
    fMonitor = udev_monitor_new_from_netlink(fUdev, "udev");
    if (!fMonitor || udev_monitor_filter_add_match_subsystem_devtype(fMonitor, "usb", "usb_device") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(fMonitor, "sound", nullptr) < 0 ||
        // A module loaded or unloaded (the USB audio driver's presence) wakes the machine too.
        udev_monitor_filter_add_match_subsystem_devtype(fMonitor, "module", nullptr) < 0 ||
        udev_monitor_enable_receiving(fMonitor) < 0) {
        error = std::string("the udev monitor cannot be armed: ") + std::strerror(errno);
        return false;
    }
    udev_monitor_set_receive_buffer_size(fMonitor, kReceiveBufferBytes);
    // The enumeration must follow the arming of the monitor, or a device plugged in between would
    // be missed. One that shows up in both is reported once, since fKnown already holds it.
    Resync(events);
    return true;
}

int UdevDeviceSource::Descriptor() const { return fMonitor ? udev_monitor_get_fd(fMonitor) : -1; }

void UdevDeviceSource::Dispatch(Events &events) {
    if (!fMonitor) return;
    for (;;) {
        // Cleared first, so that a null result is not judged by an errno left over from an earlier
        // call.
        errno = 0;
        udev_device *received = udev_monitor_receive_device(fMonitor);
        if (!received) {
            if (errno == ENOBUFS) {
                fLog("udev: events were dropped (the monitor's buffer overflowed); enumerating the devices again");
                Resync(events);
                continue;
            }
            // EAGAIN: nothing more waits. Any other failure is one bad
            // message, which libudev has already consumed.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == 0) return;
            continue;
        }
        DeviceRef device(received);
        const char *action = udev_device_get_action(received);
        if (!action) continue;
        // Module events come through here as well; their names are not those of control devices,
        // so SoundEvent drops them and their only effect is the wake-up.
        if (!IsUsbDevice(received)) {
            SoundEvent(received, action, events);
            continue;
        }
        std::string syspath = udev_device_get_syspath(received);
        if (std::strcmp(action, "add") == 0) {
            Added(received, events);
        } else if (std::strcmp(action, "bind") == 0) {
            // Covers a bind for a device not yet entered. Added may already report it, in which
            // case the Bound call that follows finds the flag set and does nothing.
            if (!fKnown.contains(syspath)) Added(received, events);
            Bound(syspath, events);
        } else if (std::strcmp(action, "remove") == 0) {
            auto it = fKnown.find(syspath);
            if (it == fKnown.end()) continue;
            // Copied before the erase destroys the entry. A device that never got a driver was
            // never announced, so its removal stays silent.
            bool reported = it->second.reported;
            fKnown.erase(it);
            if (reported) events.DeviceGone(syspath);
        }
    }
}

void UdevDeviceSource::Added(udev_device *device, Events &events) {
    std::string syspath = udev_device_get_syspath(device);
    if (!fKnown.contains(syspath)) {
        // Only a device of a wanted vendor and product is read closely; one
        // whose ids cannot be read is reported (once per sighting), then left out.
        auto vendor = ParseSysfsId(Attribute(device, "idVendor"));
        auto product = ParseSysfsId(Attribute(device, "idProduct"));
        if (vendor && product && !fWanted(*vendor, *product)) return;
        auto info = ReadUsbDeviceInfo(device, fLog);
        if (!info) return;
        fKnown[syspath] = Known{std::move(*info), false};
    }
    // A device found by enumeration may have had its driver for long, with no bind event to come,
    // so it is announced at once. One without a driver waits in fKnown for its bind.
    if (udev_device_get_driver(device)) Bound(syspath, events);
}

// Announces a device at most once. The card is looked up first so that the arrival carries it; if
// there is none yet, SoundEvent sends CardBound when the control device appears.
void UdevDeviceSource::Bound(const std::string &syspath, Events &events) {
    auto it = fKnown.find(syspath);
    if (it == fKnown.end() || it->second.reported) return;
    it->second.info.card = CardBelow(syspath);
    it->second.reported = true;
    events.DeviceArrived(it->second.info);
}

std::optional<int> UdevDeviceSource::CardBelow(const std::string &syspath) {
    DeviceRef parent(udev_device_new_from_syspath(fUdev, syspath.c_str()));
    EnumerateRef enumerate(fUdev);
    if (!parent.device || !enumerate.enumerate) return std::nullopt;
    udev_enumerate_add_match_subsystem(enumerate.enumerate, "sound");
    // The parent match takes in the whole tree below the device, so a control device is found
    // however deep it sits beneath an interface.
    udev_enumerate_add_match_parent(enumerate.enumerate, parent.device);
    if (udev_enumerate_scan_devices(enumerate.enumerate) < 0) return std::nullopt;
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.enumerate)) {
        std::string path = udev_list_entry_get_name(entry);
        auto slash = path.rfind('/');
        // The last part of the path is the sysname: ".../sound/card1/controlC1" gives card 1.
        if (auto card = CardOfControlName(path.c_str() + slash + 1)) return card;
    }
    return std::nullopt;
}

UdevDeviceSource::Known *UdevDeviceSource::Owner(const std::string &soundSyspath) {
    for (auto &[syspath, known] : fKnown)
        if (Below(soundSyspath, syspath)) return &known;
    return nullptr;
}

void UdevDeviceSource::SoundEvent(udev_device *device, const char *action, Events &events) {
    auto card = CardOfControlName(udev_device_get_sysname(device));
    if (!card) return;
    auto *owner = Owner(udev_device_get_syspath(device));
    // Before its device is reported, a card is found when the device is.
    if (!owner || !owner->reported) return;
    // If card 1 is held and card 2 is added, the listener gets CardUnbound for 1 and then
    // CardBound for 2. A repeated add of the held card changes nothing, and neither does the
    // removal of a card that is not the held one.
    if (std::strcmp(action, "add") == 0 && owner->info.card != card) {
        if (owner->info.card) events.CardUnbound(owner->info.syspath, *owner->info.card);
        owner->info.card = card;
        events.CardBound(owner->info.syspath, *card);
    } else if (std::strcmp(action, "remove") == 0 && owner->info.card == card) {
        owner->info.card.reset();
        events.CardUnbound(owner->info.syspath, *card);
    }
}

void UdevDeviceSource::Resync(Events &events) {
    EnumerateRef enumerate(fUdev);
    if (!enumerate.enumerate) return;
    udev_enumerate_add_match_subsystem(enumerate.enumerate, "usb");
    udev_enumerate_add_match_property(enumerate.enumerate, "DEVTYPE", "usb_device");
    // Leaving here also skips the removal pass below, which would otherwise take an empty list for
    // every device having gone.
    if (udev_enumerate_scan_devices(enumerate.enumerate) < 0) {
        fLog(std::string("udev: the USB devices cannot be enumerated: ") + std::strerror(errno));
        return;
    }
    std::set<std::string> present;
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.enumerate)) {
        DeviceRef device(udev_device_new_from_syspath(fUdev, udev_list_entry_get_name(entry)));
        if (!device.device || !IsUsbDevice(device.device)) continue;
        // Devices nobody wants are listed too, which does no harm: the set is only searched for
        // paths held in fKnown.
        present.insert(udev_device_get_syspath(device.device));
        Added(device.device, events);
    }
    for (auto it = fKnown.begin(); it != fKnown.end();) {
        if (present.contains(it->first)) {
            ++it;
            continue;
        }
        // The path and flag are copied because erasing the entry destroys both, while DeviceGone
        // still needs them.
        std::string syspath = it->first;
        bool reported = it->second.reported;
        it = fKnown.erase(it);
        if (reported) events.DeviceGone(syspath);
    }
    // Cards that came or went while events were lost.
    for (auto &[syspath, known] : fKnown) {
        if (!known.reported) continue;
        // Devices just announced by Added had their card looked up moments ago, so this usually
        // changes something only for those known before. A card changed from 1 to 2 is reported as
        // unbound, then bound, as in SoundEvent.
        auto card = CardBelow(syspath);
        if (card == known.info.card) continue;
        if (known.info.card) {
            int old = *known.info.card;
            known.info.card.reset();
            events.CardUnbound(syspath, old);
        }
        if (card) {
            known.info.card = card;
            events.CardBound(syspath, *card);
        }
    }
}

}  // namespace CantorHostMachine
