// What a device source does (plug, unplug, faults) and what the control
// command reads of the devices and the call log.
#include <chrono>

#include "MachineState.h"

namespace CantorEmulator {

// Erases a device once it is both unplugged and without connections; until then the entry stays,
// so open connections still find it. The caller holds fMutex.
void Machine::DropIfUnused(std::uint64_t id) {
    auto it = fDevices.find(id);
    if (it == fDevices.end() || it->second->plugged || it->second->connections != 0) return;
    fDevices.erase(it);
    fDriver.Forget(id);
}

void Machine::SetDriverBundleInstalled(bool installed) {
    std::lock_guard<std::mutex> lock(fMutex);
    // Log stores each line under fLogAccount, so the account is set first; no session is involved
    // here, and the machine's owner is used.
    fLogAccount = fAccess.owner;
    fDriverBundleInstalled = installed;
    Log(0, std::string("kext ") + kDriverBundleName + (installed ? " restored" : " removed"));
}

bool Machine::DriverBundleInstalled() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDriverBundleInstalled;
}

// The device is in fDevices before `prepare` runs, and is published only afterwards, so clients
// never see it half set up. `prepare` runs with fMutex held and must not call back into methods
// that lock it.
std::uint64_t Machine::Plug(const DeviceSetup &setup, const std::function<void(std::uint64_t)> &prepare) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto device = std::make_unique<Device>();
    device->id = fNextDevice++;
    device->setup = setup;
    // Without a location in the setup, the id makes one: device 3 gets 0x14100003.
    device->location = setup.location.value_or(0x14100000u + static_cast<std::uint32_t>(device->id));
    auto &d = *device;
    fDevices.emplace(d.id, std::move(device));
    if (prepare) prepare(d.id);
    Publish(d);
    return d.id;
}

bool Machine::Unplug(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLogAccount = fAccess.owner;
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return false;
    // Withdraw comes while the device still counts as plugged; DropIfUnused comes last, because it
    // keeps anything that is still marked plugged.
    Withdraw(*it->second, "unplug");
    it->second->plugged = false;
    DropIfUnused(id);
    return true;
}

bool Machine::Exists(std::uint64_t id) const {
    // Ids are never reused; an unplugged device is forgotten once unused.
    std::lock_guard<std::mutex> lock(fMutex);
    // With fNextDevice at 4, ids 1 to 3 exist, even those already unplugged and erased; id 0 never
    // does.
    return id > 0 && id < fNextDevice;
}

// Empty for an unknown or unplugged device. The zeros in the initializer are placeholders that the
// driver reads and the connection count below fill in.
std::optional<DeviceStatus> Machine::Status(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return std::nullopt;
    const auto &d = *it->second;
    DeviceStatus status{d.id, d.setup, d.location, d.usbEntry, {}, 0, 0, 0, d.openedBy != 0};
    auto read = [&](PropertyId property) {
        std::uint32_t value = 0;
        // A value the driver cannot read shows as 0 rather than failing the whole status.
        return fDriver.Read(id, property, value) == R::kSuccess ? value : 0;
    };
    // The driver sign-extends mixer values to 32 bits, so the narrowing restores them: 0xFFFFFFFB
    // becomes -5.
    status.mixer = MixerValues{static_cast<std::int16_t>(read(kPropInputGain)), static_cast<std::int16_t>(read(kPropOutputVolume)),
                               static_cast<std::int16_t>(read(kPropMonitorMix))};
    status.firmware = read(kPropFirmwareVersion);
    status.rate = read(kPropSampleRate);
    for (const auto &[cid, connection] : fConnections)
        if (connection->device == id && !connection->dead) ++status.connections;
    return status;
}

std::vector<DeviceStatus> Machine::Devices() const {
    // Only the ids are collected under the lock, because Status takes the same non-recursive mutex
    // itself. A device unplugged between the two steps yields no status and is left out.
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        for (const auto &[id, device] : fDevices)
            if (device->plugged) ids.push_back(id);
    }
    std::vector<DeviceStatus> out;
    for (auto id : ids)
        if (auto status = Status(id)) out.push_back(*status);
    return out;
}

// Replaces the whole set of faults, including the count of refused opens that Open runs down; to
// change one fault, start from what Faults returns.
bool Machine::SetFaults(std::uint64_t id, const DeviceFaults &faults) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return false;
    it->second->faults = faults;
    return true;
}

std::optional<DeviceFaults> Machine::Faults(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return std::nullopt;
    return it->second->faults;
}

// Answers an empty string on success, otherwise the reason. One queue that takes the entry is
// enough, even when others of the same device are full.
std::string Machine::PostEntry(std::uint64_t id, const std::vector<std::uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLogAccount = fAccess.owner;
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return "device " + std::to_string(id) + " is not plugged in";
    std::size_t queues = 0, queued = 0;
    for (auto &[cid, connection] : fConnections) {
        if (connection->device != id || connection->dead || !connection->queue) continue;
        ++queues;
        if (PostToConnection(*connection, bytes, "fault")) ++queued;
    }
    if (queues == 0) return "device " + std::to_string(id) + " has no data queue in use (no listener is connected)";
    if (queued == 0)
        return "the data queue of device " + std::to_string(id) + " has no room for an entry of " +
               std::to_string(bytes.size()) + " bytes";
    return "";
}

std::optional<std::string> Machine::Calls(std::uint64_t device, bool withTimes, std::uint64_t session,
                                          std::uint64_t &counted) {
    // The lines are copied in one piece under the lock: a long log must not
    // hold up the other clients while it is turned into text.
    CallLog::Copy copy;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        const auto [lines, bytes] = fLog.Measure(device);
        constexpr std::size_t kTimeRoom = 23;  // "t=", 20 digits and a space
        // Two lines of 100 bytes in total make 102 bytes of text, one extra byte per line, or 148
        // with times. Without times the count is then 2 * 102 + 512 = 716, as the copy itself
        // becomes the text.
        const std::uint64_t text = bytes + lines * (1 + (withTimes ? kTimeRoom : 0));
        const std::uint64_t copied = withTimes ? bytes + lines * (1 + sizeof(CallLog::Copy::Line)) : 0;
        const std::uint64_t reply = copied + 2 * text + 512;  // the copy, the text and its frame
        counted = 0;
        if (session != 0) {
            // The count is made before anything is copied, so a refused reply costs no memory;
            // `counted` is then still 0 and the caller has nothing to give back.
            if (!CountBuffersLocked(*fSessions.at(session), static_cast<std::int64_t>(reply))) return std::nullopt;
            counted = reply;
        }
        fLog.CopyLines(device, copy, !withTimes);
    }
    if (!withTimes) return std::move(copy.text);
    std::string out;
    out.reserve(copy.text.size() + copy.lines.size() * 23);
    char stamp[32];
    for (const auto &line : copy.lines) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(line.when.time_since_epoch()).count();
        // The digits start at offset 2 to leave room for "t="; with at most 20 characters and the
        // space, the stamp stays within its 32 bytes.
        char *end = std::to_chars(stamp + 2, stamp + sizeof stamp, us).ptr;
        stamp[0] = 't';
        stamp[1] = '=';
        *end++ = ' ';
        out.append(stamp, end);
        // The extra byte is the one that ends each line in the copy.
        out.append(copy.text, line.offset, line.size + 1);
    }
    return out;
}

}  // namespace CantorEmulator
