#include "UsbDeviceInfo.h"

#include <libudev.h>
#include <unistd.h>

#include <charconv>

namespace CantorHostMachine {

namespace {

std::string_view Trimmed(const char *text) {
    std::string_view s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

std::string Kept(const char *text) {
    auto s = Trimmed(text);
    return std::string(s.substr(0, kMaxSysfsTextBytes));
}

template <class T>
std::optional<T> Number(std::string_view text, int base) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint16_t> ParseSysfsId(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    return Number<std::uint16_t>(text, 16);
}

std::optional<std::uint32_t> LocationOf(std::string_view bus, std::string_view devpath) {
    auto busNumber = Number<unsigned>(bus, 10);
    if (!busNumber || *busNumber > 255 || devpath.empty()) return std::nullopt;
    std::uint32_t location = *busNumber << 24;
    int shift = 20;
    while (!devpath.empty()) {
        auto dot = devpath.find('.');
        auto port = Number<unsigned>(devpath.substr(0, dot), 10);
        if (!port || *port == 0 || *port > 15 || shift < 0) return std::nullopt;
        location |= *port << shift;
        shift -= 4;
        if (dot == std::string_view::npos) break;
        devpath.remove_prefix(dot + 1);
        if (devpath.empty()) return std::nullopt;
    }
    return location;
}

std::optional<UsbDeviceInfo> ReadUsbDeviceInfo(udev_device *device, const LogLine &log) {
    UsbDeviceInfo info;
    info.syspath = udev_device_get_syspath(device);
    info.name = udev_device_get_sysname(device);
    auto attribute = [&](const char *name) { return Trimmed(udev_device_get_sysattr_value(device, name)); };
    auto tell = [&](const char *name, std::string_view value, const char *consequence) {
        std::string line = "USB device " + info.name + ": \"" + name + "\" ";
        line += value.empty() ? "is missing"
                              : "is not a 16-bit hexadecimal number (\"" + std::string(value.substr(0, 64)) + "\")";
        log(line + consequence);
    };
    auto vendor = ParseSysfsId(attribute("idVendor"));
    auto product = ParseSysfsId(attribute("idProduct"));
    if (!vendor || !product) {
        // Gone again before its event was handled: nothing to report.
        if (access(info.syspath.c_str(), F_OK) != 0) return std::nullopt;
        if (!vendor) tell("idVendor", attribute("idVendor"), "; the device is left out");
        if (!product) tell("idProduct", attribute("idProduct"), "; the device is left out");
        return std::nullopt;
    }
    info.vendor = *vendor;
    info.product = *product;
    info.bcd = ParseSysfsId(attribute("bcdDevice"));
    if (!info.bcd) tell("bcdDevice", attribute("bcdDevice"), "; it has no firmware version");
    info.location = LocationOf(attribute("busnum"), attribute("devpath"));
    if (!info.location)
        log("USB device " + info.name + ": bus \"" + std::string(attribute("busnum").substr(0, 16)) + "\" and port path \"" +
            std::string(attribute("devpath").substr(0, 64)) + "\" make no \"locationID\" (a bus up to 255, up to six ports of 1 to 15); it has none");
    info.serial = Kept(udev_device_get_sysattr_value(device, "serial"));
    info.productName = Kept(udev_device_get_sysattr_value(device, "product"));
    info.makerName = Kept(udev_device_get_sysattr_value(device, "manufacturer"));
    if (const char *node = udev_device_get_devnode(device)) info.node = node;
    return info;
}

}  // namespace CantorHostMachine
