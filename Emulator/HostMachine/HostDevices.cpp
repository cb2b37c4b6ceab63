/*
 * Follows USB devices and their sound cards, and tells the Publisher what to show of them. Events
 * from fSource create, change and remove the records in fDevices; a record with a card goes
 * through TryCard, which opens the mixer or arms a retry, and ends in Publish. Handle drives both
 * the events and the due retries, while Descriptors and NextDeadline say when to call it next. The
 * mixer calls look the device up by its syspath and pass through to the open CardMixer.
 */
#include "HostDevices.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstring>

#include "DriverPresence.h"
#include "EmulatorProtocol.h"
#include "IOReturnOfErrno.h"
#include "StreamRate.h"
#include "UsbReset.h"

namespace CantorHostMachine {

namespace R = CantorEmulator::IOReturnCodes;

// retry is engaged only while opening the card is still pending, and nextAttempt and lastError
// matter only then. published and primary record what the Publisher was last told, so Publish can
// tell whether anything changed.
struct HostDevices::Device {
    UsbDeviceInfo info;
    const DeviceTableEntry *entry = nullptr;
    std::unique_ptr<CardMixer> mixer;
    std::optional<CardOpenRetry> retry;  // while the card's control device is not yet accessible
    Clock::time_point nextAttempt{};
    int lastError = 0;
    bool published = false;
    bool primary = false;
};

std::string CheckCardNameTemplate(const std::string &nameTemplate) {
    auto at = nameTemplate.find('%');
    // "hw:%d" passes; "hw:%1d" fails the compare, and "hw:%d,%d" fails on its second %.
    if (at == std::string::npos || nameTemplate.compare(at, 2, "%d") != 0 || nameTemplate.find('%', at + 1) != std::string::npos)
        return "a card name template holds %d once, for the card's number, and no other %, e.g. hw:%d";
    return "";
}

std::string CardName(const std::string &nameTemplate, int card) {
    std::string name = nameTemplate;
    auto at = name.find("%d");
    if (at != std::string::npos) name.replace(at, 2, std::to_string(card));
    return name;
}

HostDevices::HostDevices(HostOptions options, Publisher &publisher, LogLine log)
    : fOptions(std::move(options)), fPublisher(publisher), fLog(std::move(log)),
      fSource([this](std::uint16_t vendor, std::uint16_t product) { return fOptions.table.Find(vendor, product) != nullptr; },
              fLog) {}

HostDevices::~HostDevices() {
    // The mixers must be gone before alsa-lib's global configuration is freed; left to member
    // destruction, they would go after it.
    fDevices.clear();
    // alsa-lib keeps the configuration it read until told to let it go.
    snd_config_update_free_global();
}

bool HostDevices::Start(std::string &error) { return fSource.Start(*this, error); }

std::vector<int> HostDevices::Descriptors() const {
    std::vector<int> descriptors{fSource.Descriptor()};
    // The node watch may have no descriptor, and a negative one is not worth polling.
    if (fNodes.Descriptor() >= 0) descriptors.push_back(fNodes.Descriptor());
    return descriptors;
}

std::optional<HostDevices::Clock::time_point> HostDevices::NextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const auto &[syspath, device] : fDevices)
        if (device->retry && (!next || device->nextAttempt < *next)) next = device->nextAttempt;
    return next;
}

void HostDevices::Handle(Clock::time_point now) {
    // Events come first, so that a device or card that has just gone is not tried again below.
    fSource.Dispatch(*this);
    auto changed = fNodes.Changed();
    for (auto &[syspath, device] : fDevices) {
        if (!device->retry || !device->info.card) continue;
        bool nodeChanged = std::find(changed.begin(), changed.end(), ControlNodeOf(*device->info.card)) != changed.end();
        // A change of the card's node cuts the pause short; otherwise the attempt waits for its
        // time.
        if (nodeChanged || device->nextAttempt <= now) TryCard(*device, now);
    }
}

std::string HostDevices::ControlNodeOf(int card) const { return "/dev/snd/controlC" + std::to_string(card); }

void HostDevices::DeviceArrived(const UsbDeviceInfo &info) {
    auto device = std::make_unique<Device>();
    device->info = info;
    // Points into fOptions.table, which therefore must not change while devices are held. TryCard
    // dereferences it without a check, so a device with a card has to be in the table.
    device->entry = fOptions.table.Find(info.vendor, info.product);
    auto &added = *device;
    fDevices[info.syspath] = std::move(device);
    if (added.info.card)
        TryCard(added, Clock::now());
    else
        Publish(added);
}

void HostDevices::DeviceGone(const std::string &syspath) {
    auto it = fDevices.find(syspath);
    if (it == fDevices.end()) return;
    // The watch is looked up by card number, so it has to be dropped before the record that holds
    // the number.
    if (it->second->info.card) fNodes.Forget(ControlNodeOf(*it->second->info.card));
    Unpublish(*it->second);
    fDevices.erase(it);
}

void HostDevices::CardBound(const std::string &syspath, int card) {
    auto it = fDevices.find(syspath);
    if (it == fDevices.end()) return;
    auto &device = *it->second;
    // A new card starts with a fresh count of attempts. What was published stays until TryCard has
    // a result, and Publish then compares the two.
    device.mixer.reset();
    device.retry.reset();
    device.info.card = card;
    TryCard(device, Clock::now());
}

void HostDevices::CardUnbound(const std::string &syspath, int card) {
    auto it = fDevices.find(syspath);
    if (it == fDevices.end()) return;
    auto &device = *it->second;
    fNodes.Forget(ControlNodeOf(card));
    device.mixer.reset();
    device.retry.reset();
    device.info.card.reset();
    // The USB device stays published and loses only its driver entries. With primary cleared, a
    // card that opens later differs from what was published and is announced anew.
    if (device.published && device.primary) {
        device.primary = false;
        fPublisher.DriverGone(syspath);
    }
}

// Needs info.card to be set. An attempt ends in one of two ways: the retry stays armed and nothing
// is published, or the retry is cleared and the device is published, with its driver if the mixer
// opened and without it if not.
void HostDevices::TryCard(Device &device, Clock::time_point now) {
    if (!device.retry) device.retry.emplace();
    int card = *device.info.card;
    std::string name = CardName(fOptions.cardNameTemplate, card);
    // When no further attempt is granted, the error of the last one stands and is what gets
    // logged.
    int error = device.retry->Attempt() ? CardMixer::Open(name, *device.entry, fLog, device.mixer) : device.lastError;
    if (error != 0 && CardOpenRetry::Retryable(error) && device.retry->NextPause()) {
        // Not yet accessible: again when its node changes, or after a pause.
        device.lastError = error;
        device.nextAttempt = now + *device.retry->NextPause();
        fNodes.Watch(ControlNodeOf(card));
        return;
    }
    if (error != 0) {
        fLog("card " + name + " of USB device " + device.info.name + ": its control device cannot be opened (" +
             snd_strerror(error) + (CardOpenRetry::Retryable(error)
                                        ? ", " + std::to_string(device.retry->Attempts()) + " attempts); "
                                        : "); ") +
             "it is published without its driver");
        device.mixer.reset();
    }
    // Clearing the retry takes the device out of NextDeadline and Handle.
    device.retry.reset();
    fNodes.Forget(ControlNodeOf(card));
    Publish(device);
}

void HostDevices::Publish(Device &device) {
    bool primary = device.mixer != nullptr;
    // Nothing to tell when the driver state is unchanged, for example when a card is bound again
    // and opens as before.
    if (device.published && device.primary == primary) return;
    // A device that gains its driver is published anew, as a device coming back.
    Unpublish(device);
    PublishedDevice published{device.info.syspath, device.info, primary, device.entry ? device.entry->name : ""};
    // Only the published copy gets the other identity; device.info keeps the real ids.
    if (fOptions.tryDevice && *fOptions.tryDevice == std::pair(device.info.vendor, device.info.product)) {
        published.info.vendor = kCantorVendor;
        published.info.product = kCantorProduct;
    }
    device.published = true;
    device.primary = primary;
    fPublisher.Plugged(published);
}

// Does nothing for a device that is not published, so callers need not check first.
void HostDevices::Unpublish(Device &device) {
    if (!device.published) return;
    device.published = false;
    device.primary = false;
    fPublisher.Unplugged(device.info.syspath);
}

// The mixer is present only while the card is open, so a device still waiting for its card answers
// kNoDevice as well.
std::int32_t HostDevices::GetMixer(const std::string &syspath, MixerValue value, std::int16_t &driverValue) {
    auto it = fDevices.find(syspath);
    if (it == fDevices.end() || !it->second->mixer) return R::kNoDevice;
    return it->second->mixer->Get(value, driverValue);
}

std::int32_t HostDevices::SetMixer(const std::string &syspath, MixerValue value, std::int16_t driverValue) {
    auto it = fDevices.find(syspath);
    if (it == fDevices.end() || !it->second->mixer) return R::kNoDevice;
    return it->second->mixer->Set(value, driverValue);
}

std::uint32_t HostDevices::Firmware(const std::string &syspath) const {
    auto it = fDevices.find(syspath);
    return it == fDevices.end() ? 0 : it->second->info.bcd.value_or(0);
}

std::uint32_t HostDevices::SampleRate(const std::string &syspath) const {
    auto it = fDevices.find(syspath);
    if (it == fDevices.end() || !it->second->info.card) return 0;
    return StreamingSampleRate(fOptions.procRoot, *it->second->info.card);
}

std::string HostDevices::ControlNode(const std::string &syspath) const {
    auto it = fDevices.find(syspath);
    if (it == fDevices.end() || !it->second->info.card) return "";
    return ControlNodeOf(*it->second->info.card);
}

std::int32_t HostDevices::Reset(const std::string &syspath) {
    auto it = fDevices.find(syspath);
    if (it == fDevices.end()) return R::kNoDevice;
    auto &device = *it->second;
    int error = ResetUsbDevice(device.info.node);
    fLog("USB device " + device.info.name + ": reset through " + (device.info.node.empty() ? "(no node)" : device.info.node) +
         (error ? std::string(" failed: ") + std::strerror(-error) : std::string()));
    // A failed reset returns before any state is touched: the device stays published and its mixer
    // stays open.
    if (error) return IOReturnOfErrno(error);
    // The kernel has probed its drivers again: publish it as it is now.
    Unpublish(device);
    device.mixer.reset();
    device.retry.reset();
    // The card may have another number after the reset, or be gone, so it is asked for again.
    // Since the device was unpublished above, the Publish that follows is sure to announce it.
    device.info.card = fSource.CardBelow(syspath);
    if (device.info.card)
        TryCard(device, Clock::now());
    else
        Publish(device);
    return R::kSuccess;
}

bool HostDevices::DriverInstalled() const { return UsbAudioDriverAvailable(fOptions.systemRoot); }

}  // namespace CantorHostMachine
