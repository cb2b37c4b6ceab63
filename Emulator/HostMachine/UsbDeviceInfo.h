// What the host machine publishes of one USB device, read from sysfs
// through libudev: the USB family's properties of its registry entry.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HostLog.h"

struct udev_device;

namespace CantorHostMachine {

struct UsbDeviceInfo {
    std::string syspath;
    std::string name;  // the kernel's name, "1-2.3"
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::optional<std::uint16_t> bcd;        // "bcdDevice"
    std::optional<std::uint32_t> location;   // "locationID": bus and port path
    std::string serial, productName, makerName;
    std::string node;  // its /dev/bus/usb node (for the reset)
    std::optional<int> card;  // the sound card the kernel's USB audio driver bound to it
};

// Texts kept from sysfs are cut to this many bytes.
inline constexpr std::size_t kMaxSysfsTextBytes = 256;

// Reads a usb_device's properties. None, with one log line, when its ids
// are missing or not 16-bit hexadecimal numbers (none without a line when
// the device is gone already); a garbage "bcdDevice" or port path is logged
// and left out, the device itself kept.
std::optional<UsbDeviceInfo> ReadUsbDeviceInfo(udev_device *device, const LogLine &log);

// The locationID of a device on `bus` at port path "2.3" (the sysfs
// "devpath"): the bus in the top byte, then one hexadecimal digit per port,
// from the root hub down. None when it does not fit (a port above 15, more
// than six tiers, a bus above 255) or is not a port path.
std::optional<std::uint32_t> LocationOf(std::string_view bus, std::string_view devpath);

// A 16-bit id as sysfs writes it ("e4a2"); none for anything else.
std::optional<std::uint16_t> ParseSysfsId(std::string_view text);

}  // namespace CantorHostMachine
