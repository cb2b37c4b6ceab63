// The device table: for each USB audio device the host machine serves, by
// vendor and product id, which ALSA controls of its card carry the three
// mixer values. It is a data file shipped with the install, so a later model
// (or a device someone tries the system on) needs no rebuild.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MixerValue.h"

namespace CantorHostMachine {

struct ControlSpec {
    std::string name;  // empty: the device has no control for this value
    // The range a control without a dB scale spans, linearly, in centi-dB.
    long linearLowCentiDb = 0;
    long linearHighCentiDb = 0;
};

struct DeviceTableEntry {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string name;
    std::array<ControlSpec, 3> controls;  // by IndexOf(MixerValue)
    const ControlSpec &Control(MixerValue value) const { return controls[IndexOf(value)]; }
};

struct DeviceTable {
    std::vector<DeviceTableEntry> entries;
    const DeviceTableEntry *Find(std::uint16_t vendor, std::uint16_t product) const;
};

// Parses the table's text. Each problem adds one line to `errors` (with its
// line number); a section with a problem is left out, the others are kept.
DeviceTable ParseDeviceTable(std::string_view text, std::vector<std::string> &errors);

// Reads and parses a table file (at most kMaxDeviceTableBytes); none, with
// the reason in `errors`, when it cannot be read.
inline constexpr std::size_t kMaxDeviceTableBytes = 1u << 20;
std::optional<DeviceTable> LoadDeviceTable(const std::string &path, std::vector<std::string> &errors);

}  // namespace CantorHostMachine
