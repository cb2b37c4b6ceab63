/*
 * Keeps a table of values by device id behind one mutex. Put fills an entry, Read, Write and
 * Update work on it, and Forget drops it.
 */
#include "SimulatedDriver.h"

#include "EmulatorProtocol.h"

namespace CantorEmulator {

namespace {

// The template lets one function return a const or a mutable reference. Any other id falls through
// to monitorMix, so callers check IsMixerProperty first.
template <class V>
auto &Mixer(V &values, PropertyId id) {
    return id == kPropInputGain ? values.mixer.inputGain : id == kPropOutputVolume ? values.mixer.outputVolume : values.mixer.monitorMix;
}

}  // namespace

// Mixer values are sign-extended to 32 bits, so -1 reads as 0xFFFFFFFF.
std::int32_t SimulatedDriver::Read(std::uint64_t device, PropertyId id, std::uint32_t &value) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto known = fValues.find(device);
    // An unknown device reads as the defaults, firmware 0x0102 and rate 0, without gaining an
    // entry.
    Values values = known == fValues.end() ? Values{} : known->second;
    if (id == kPropFirmwareVersion)
        value = values.firmware;
    else if (id == kPropSampleRate)
        value = values.rate;
    else if (IsMixerProperty(id))
        value = static_cast<std::uint32_t>(static_cast<std::int32_t>(Mixer(values, id)));
    else
        return IOReturnCodes::kBadArgument;
    return IOReturnCodes::kSuccess;
}

std::int32_t SimulatedDriver::Write(std::uint64_t device, PropertyId id, std::int16_t value) {
    if (!IsMixerProperty(id)) return IOReturnCodes::kUnsupported;
    std::lock_guard<std::mutex> lock(fMutex);
    // Unlike Update, this creates a default entry when the device has none.
    Mixer(fValues[device], id) = value;
    return IOReturnCodes::kSuccess;
}

void SimulatedDriver::Forget(std::uint64_t device) {
    std::lock_guard<std::mutex> lock(fMutex);
    fValues.erase(device);
}

void SimulatedDriver::Put(std::uint64_t device, const Values &values) {
    std::lock_guard<std::mutex> lock(fMutex);
    fValues[device] = values;
}

// The callback runs with fMutex held and must not call this driver again, because std::mutex is
// not recursive.
bool SimulatedDriver::Update(std::uint64_t device, const std::function<void(Values &)> &change) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fValues.find(device);
    if (it == fValues.end()) return false;
    change(it->second);
    return true;
}

}  // namespace CantorEmulator
