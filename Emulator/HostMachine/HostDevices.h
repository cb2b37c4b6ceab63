// The host machine's devices: what udev reports, joined with each device's
// sound card (opened through alsa-lib, again and again while its control
// device is not yet accessible), turned into what the machine publishes in
// its registry, and the driver's part played over the card.
//
// A device is published once the kernel has decided which drivers hold it:
// with the driver's entries ("Primary") when the kernel's USB audio driver
// bound a card to it and the card's controls could be opened, without them
// otherwise. A card bound later publishes the device anew (with the driver),
// so a service that watches new devices restores it; a card that goes takes
// the driver's entries with it. Not thread-safe: the machine calls it under
// its own lock, from one thread at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CardMixer.h"
#include "CardOpenRetry.h"
#include "DeviceTable.h"
#include "HostLog.h"
#include "NodeWatch.h"
#include "UdevDeviceSource.h"

namespace CantorHostMachine {

struct HostOptions {
    DeviceTable table;
    std::string cardNameTemplate = "hw:%d";  // the card's number replaces %d
    std::string procRoot = "/proc";
    std::string systemRoot = "/";  // where /sys/module and /lib/modules are
    // For trying things out: a device published with the Cantor's identity.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> tryDevice;
};

inline constexpr std::uint16_t kCantorVendor = 0xE4A2;
inline constexpr std::uint16_t kCantorProduct = 0x3C17;

// Checks a card-name template: exactly one %d and no other %. Empty when
// fine, else why not.
std::string CheckCardNameTemplate(const std::string &nameTemplate);
std::string CardName(const std::string &nameTemplate, int card);

// What the machine shows of a device.
struct PublishedDevice {
    std::string syspath;
    UsbDeviceInfo info;      // vendor and product as published (the Cantor's when trying a device out)
    bool primary = false;    // the driver's entries below it
    std::string tableName;   // the table's name of the device
};

class HostDevices : private UdevDeviceSource::Events {
public:
    struct Publisher {
        virtual ~Publisher() = default;
        virtual void Plugged(const PublishedDevice &device) = 0;
        virtual void DriverGone(const std::string &syspath) = 0;  // the card went; the USB device stays
        virtual void Unplugged(const std::string &syspath) = 0;
    };
    using Clock = std::chrono::steady_clock;

    HostDevices(HostOptions options, Publisher &publisher, LogLine log);
    ~HostDevices() override;

    // Arms the udev monitor and publishes what is there.
    bool Start(std::string &error);
    // What to wait on: descriptors to poll, and when the next retry is due.
    std::vector<int> Descriptors() const;
    std::optional<Clock::time_point> NextDeadline() const;
    // After a wait: handles what the descriptors have and retries that are due.
    void Handle(Clock::time_point now);

    // The driver's part. IOKit results; kIOReturnNoDevice for a device
    // that is gone or has no card.
    std::int32_t GetMixer(const std::string &syspath, MixerValue value, std::int16_t &driverValue);
    std::int32_t SetMixer(const std::string &syspath, MixerValue value, std::int16_t driverValue);
    std::uint32_t Firmware(const std::string &syspath) const;  // "bcdDevice", 0 without
    std::uint32_t SampleRate(const std::string &syspath) const;
    // The card's control device node, for who may use the mixer.
    std::string ControlNode(const std::string &syspath) const;
    // Re-enumeration: a USB reset, then the device is published anew as it is then.
    std::int32_t Reset(const std::string &syspath);
    bool DriverInstalled() const;

private:
    struct Device;
    void DeviceArrived(const UsbDeviceInfo &device) override;
    void DeviceGone(const std::string &syspath) override;
    void CardBound(const std::string &syspath, int card) override;
    void CardUnbound(const std::string &syspath, int card) override;

    // Tries to open the device's card; publishes when done (opened, or no
    // more attempts), otherwise leaves the retry armed.
    void TryCard(Device &device, Clock::time_point now);
    void Publish(Device &device);
    void Unpublish(Device &device);
    std::string ControlNodeOf(int card) const;

    HostOptions fOptions;
    Publisher &fPublisher;
    LogLine fLog;
    UdevDeviceSource fSource;
    NodeWatch fNodes;
    std::map<std::string, std::unique_ptr<Device>> fDevices;
};

}  // namespace CantorHostMachine
