// The emulated machine's driver: each device's three mixer values, firmware
// version and sample rate, kept in memory. The methods' calls change them,
// and so does the control command (`plug --firmware --rate`, `set`).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "Driver.h"

namespace CantorEmulator {

class SimulatedDriver : public Driver {
public:
    struct Values {
        MixerValues mixer;
        std::uint32_t firmware = 0x0102;
        std::uint32_t rate = 0;
    };

    std::int32_t Read(std::uint64_t device, PropertyId id, std::uint32_t &value) override;
    std::int32_t Write(std::uint64_t device, PropertyId id, std::int16_t value) override;
    void Forget(std::uint64_t device) override;

    // A new device's values.
    void Put(std::uint64_t device, const Values &values);
    // Changes a device's values in one step; false for a device it does not
    // have (never plugged, or forgotten).
    bool Update(std::uint64_t device, const std::function<void(Values &)> &change);

private:
    std::mutex fMutex;  // taken inside the machine's lock, never around it
    std::map<std::uint64_t, Values> fValues;
};

}  // namespace CantorEmulator
