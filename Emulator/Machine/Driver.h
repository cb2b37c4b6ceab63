// The driver's part of a machine: where the values its user-client methods
// read and change live. The emulated machine keeps them in memory (its
// simulated mixer); a machine over real hardware reads and writes the sound
// card's controls. The method table (DriverMethods.cpp) is the same for both.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace CantorEmulator {

// The driver's property ids (GetProperty, SetProperty).
enum PropertyId : std::uint32_t {
    kPropFirmwareVersion = 1,  // BCD
    kPropInputGain = 1002,
    kPropOutputVolume = 1003,
    kPropMonitorMix = 1004,
    kPropSampleRate = 1005,  // Hz, 0 while nothing streams
};

inline bool IsMixerProperty(std::uint32_t id) { return id >= kPropInputGain && id <= kPropMonitorMix; }

// The peer of a call socket, as the kernel vouches for it.
struct Peer {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::vector<std::uint32_t> groups;  // its group and supplementary groups
};

struct MixerValues {
    std::int16_t inputGain = 0;
    std::int16_t outputVolume = 0;
    std::int16_t monitorMix = 0;
};

class Driver {
public:
    virtual ~Driver() = default;
    // The value of a property of a device, as GetProperty answers it: a
    // mixer value sign-extended to 32 bits. Answers an IOKit result.
    virtual std::int32_t Read(std::uint64_t device, PropertyId id, std::uint32_t &value) = 0;
    // Sets one of the three mixer values (IsMixerProperty).
    virtual std::int32_t Write(std::uint64_t device, PropertyId id, std::int16_t value) = 0;
    // The device is gone for good (its id is never used again).
    virtual void Forget(std::uint64_t device) { (void)device; }
    // Whether the peer may use the device's mixer; none: the machine's rule
    // (DeviceAccess) decides. A host machine asks the card's device node.
    virtual std::optional<bool> MayUse(std::uint64_t device, const Peer &peer) {
        (void)device, (void)peer;
        return std::nullopt;
    }
    // Re-enumerates a device whose entries the machine has just withdrawn:
    // true when the driver has reset it (its device source publishes it
    // anew), false when the machine is to publish it again itself at once
    // (the emulated machine).
    virtual bool ReEnumerate(std::uint64_t device) {
        (void)device;
        return false;
    }
};

}  // namespace CantorEmulator
