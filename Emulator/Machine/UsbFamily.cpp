// The USB family: publishing a device's entries, the device plug-in's
// opens, closes and re-enumeration.
#include "MachineState.h"

namespace CantorEmulator {

// Notify is called once, after the properties are set and the driver entries exist, so a
// first-match notification concerns a finished set of entries.
void Machine::Publish(Device &device) {
    auto &usb = fRegistry.Add(kRootEntry, device.id, {kUsbDeviceClass});
    usb.properties.Set("idVendor", PropertyValue::Unsigned(device.setup.vendor, 16));
    usb.properties.Set("idProduct", PropertyValue::Unsigned(device.setup.product, 16));
    usb.properties.Set("bcdDevice", PropertyValue::Unsigned(device.setup.bcd, 16));
    usb.properties.Set("locationID", PropertyValue::Unsigned(device.location, 32));
    for (const auto &[key, value] : device.setup.usbProperties) usb.properties.Set(key, value);
    // Has to be set before PublishDriver, which hangs the driver entries under it.
    device.usbEntry = usb.id;
    std::vector<std::uint64_t> added{usb.id};
    PublishDriver(device, added);
    Notify(added, AddNotificationRequest::kFirstMatch);
}

// Without a driver type the device keeps only its USB entry and `added` is left alone; with one,
// three ids are appended. Notifying is left to the caller, so Publish can announce the USB entry
// in the same batch.
void Machine::PublishDriver(Device &device, std::vector<std::uint64_t> &added) {
    device.driverEntries.clear();
    if (!device.setup.driverType) return;
    auto &driver = fRegistry.Add(device.usbEntry, device.id, {"VeltoUsbCantorDriver"});
    driver.properties.Set("VeltoDriverType", PropertyValue::String(*device.setup.driverType));
    // The id is copied so that nothing uses the `driver` reference after further entries are
    // added.
    const auto driverId = driver.id;
    added.push_back(driverId);
    added.push_back(fRegistry.Add(driverId, device.id, {kUserClientClass}).id);
    const auto audio = fRegistry.Add(device.usbEntry, device.id, {"VeltoUsbCantorAudioDevice", "IOAudioDevice"}).id;
    added.push_back(audio);
    // Only the two entries directly under the USB entry are remembered; the user client sits below
    // the driver.
    device.driverEntries = {driverId, audio};
}

// Marks connections dead but leaves them in the map, where EndSession still finds them. Those
// already dead are skipped, so each ending is posted once.
void Machine::EndConnections(Device &device, const char *reason) {
    for (auto &[id, connection] : fConnections) {
        if (connection->device != device.id || connection->dead) continue;
        PostEnding(*connection, reason);
        connection->dead = true;
        connection->opened = false;
    }
}

// Connections are ended while the device's entries are still registered. Afterwards the device has
// no entry and no opener until Publish gives it a new entry.
void Machine::Withdraw(Device &device, const char *reason) {
    EndConnections(device, reason);
    device.openedBy = 0;
    Notify(fRegistry.Remove(device.usbEntry), AddNotificationRequest::kTerminated);
    device.usbEntry = 0;
    device.driverEntries.clear();
}

// Swaps only the driver: the USB entry and the session that has the device open stay as they are.
// An absent type leaves the device without a driver; an unknown or unplugged device gives false.
bool Machine::SetDriver(std::uint64_t id, const std::optional<std::string> &driverType) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLogAccount = fAccess.owner;
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return false;
    auto &device = *it->second;
    EndConnections(device, "driver-gone");
    // Must come before PublishDriver, which clears this list and would lose the old ids.
    for (auto entry : device.driverEntries) Notify(fRegistry.Remove(entry), AddNotificationRequest::kTerminated);
    device.setup.driverType = driverType;
    std::vector<std::uint64_t> added;
    PublishDriver(device, added);
    Notify(added, AddNotificationRequest::kFirstMatch);
    return true;
}

// An entry that was removed answers kNoDevice, one never known kBadArgument, and a live entry of
// another class kUnsupported. The early return for the root or an entry not found writes no log
// line.
CANTOR_SERVE(PlugInCreateRequest) {
    const auto *entry = fRegistry.Find(request.entry);
    if (!entry || request.entry == kRootEntry)
        return ResultReply{fRegistry.Removed(request.entry) ? R::kNoDevice : R::kBadArgument};
    std::int32_t result = !entry->alive                          ? R::kNoDevice
                          : entry->ClassName() != kUsbDeviceClass ? R::kUnsupported
                                                                  : R::kSuccess;
    Log(entry->device, "plugin-create entry=" + std::to_string(request.entry) + " result=" + ResultText(result) +
                           Pid(session.pid));
    return ResultReply{result};
}

CANTOR_SERVE(PlugInDestroyRequest) {
    // The plug-in of a device gone for good has nothing left to fail.
    const auto *entry = fRegistry.Find(request.entry);
    auto *device = DeviceOfEntry(request.entry);
    if (!device && !fRegistry.Removed(request.entry)) return ResultReply{R::kBadArgument};
    // A configured fault replaces the result only while the device exists; for a removed entry the
    // answer is kSuccess.
    std::int32_t result = device ? device->faults.destroyPlugin.value_or(R::kSuccess) : R::kSuccess;
    Log(entry ? entry->device : 0,
        "plugin-destroy entry=" + std::to_string(request.entry) + " result=" + ResultText(result) + Pid(session.pid));
    return ResultReply{result};
}

CANTOR_SERVE(DeviceOpenRequest) {
    std::int32_t result = R::kSuccess;
    std::uint64_t logAs = 0;
    auto *device = UsbDeviceOfEntry(request.entry, result, logAs);
    if (result == R::kBadArgument) return ResultReply{result};
    // Privilege is tested first, so a refused account does not use up a held attempt. With
    // holdOpenAttempts at 2, two permitted opens get kExclusiveAccess and the third goes on to the
    // checks below. A device already open is refused even to the session that opened it.
    if (device && !session.mayDriveUsb) {
        result = R::kNotPrivileged;
    } else if (device && device->faults.holdOpenAttempts > 0) {
        --device->faults.holdOpenAttempts;
        result = R::kExclusiveAccess;
    } else if (device && (Clock::now() < device->faults.holdOpenUntil || device->openedBy != 0)) {
        result = R::kExclusiveAccess;
    } else if (device) {
        device->openedBy = session.id;
    }
    Log(logAs, "device-open entry=" + std::to_string(request.entry) + " result=" + ResultText(result) + Pid(session.pid));
    return ResultReply{result};
}

CANTOR_SERVE(DeviceCloseRequest) {
    std::int32_t result = R::kSuccess;
    std::uint64_t logAs = 0;
    auto *device = UsbDeviceOfEntry(request.entry, result, logAs);
    if (result == R::kBadArgument) return ResultReply{result};
    // Only the session that opened the device may close it, so a second close answers kNotOpen.
    if (device && device->openedBy != session.id) result = R::kNotOpen;
    if (result == R::kSuccess) device->openedBy = 0;
    Log(logAs, "device-close entry=" + std::to_string(request.entry) + " result=" + ResultText(result) + Pid(session.pid));
    return ResultReply{result};
}

CANTOR_SERVE(DeviceReEnumerateRequest) {
    std::int32_t result = R::kSuccess;
    std::uint64_t logAs = 0;
    auto *device = UsbDeviceOfEntry(request.entry, result, logAs);
    if (result == R::kBadArgument) return ResultReply{result};
    if (device && !session.mayDriveUsb)
        result = R::kNotPrivileged;
    else if (device && device->openedBy != session.id)
        result = R::kNotOpen;
    // The configured failure applies only once the privilege and ownership checks have passed, so
    // it never hides their results.
    if (result == R::kSuccess && device->faults.reenumerateFails) result = *device->faults.reenumerateFails;
    Log(logAs, "reenumerate entry=" + std::to_string(request.entry) + " options=" + Hex(request.options, 8) +
                   " result=" + ResultText(result) + Pid(session.pid));
    if (result == R::kSuccess) {
        // This also ends the caller's own open, so after a successful re-enumeration it must open
        // the device again through its new entry.
        Withdraw(*device, "reenumerate");
        // The flag, not the value, decides whether the driver type changes. It is changed before
        // Publish, which reads it to choose the entries.
        if (device->faults.afterReenumerateSet) device->setup.driverType = device->faults.afterReenumerate;
        // A driver over real hardware resets the device, which its source
        // then publishes anew; the emulated one comes back at once.
        if (!fDriver.ReEnumerate(device->id)) Publish(*device);
    }
    return ResultReply{result};
}

}  // namespace CantorEmulator
