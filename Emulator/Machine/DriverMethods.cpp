// The Cantor driver's user-client method table.
#include "MachineState.h"

namespace CantorEmulator {

namespace R = IOReturnCodes;

namespace {
// Selector 3 stores a record only when it has exactly this size, and selector 4 needs at least
// this much room for its output.
constexpr std::size_t kRecordSize = 72;  // UcMsgData
}  // namespace

// The names serve the call log. Selector 3 carries two operations, told apart by whether struct
// bytes came with it, whatever their size.
const char *MethodName(const CallMethodRequest &request) {
    switch (request.selector) {
    case 0: return "Open";
    case 1: return "Close";
    case 2: return "GetProperty";
    case 3: return request.structInput.empty() ? "SetProperty" : "SetData";
    case 4: return "GetData";
    case 6: return "SendMessage";
    case 1001: return "GetPreferenceData";
    case 1002: return "SetPreferenceData";
    default: return "Unknown";
    }
}

// Carries out one driver call with the machine's lock held by the caller. The reply starts as an
// empty success, and each refusal overwrites the result and returns at once.
void Machine::RunMethod(Connection &connection, Device &device, const CallMethodRequest &request, CallMethodReply &reply) {
    reply.result = R::kSuccess;
    reply.scalarOutputs.clear();
    reply.structOutput.clear();
    auto &r = reply.result;
    const auto &in = request.scalarInputs;
    auto low = [&](std::size_t i) { return static_cast<std::uint32_t>(in[i]); };
    if (request.scalarBits != 32 && request.scalarBits != 64) return void(r = R::kBadArgument);
    // Scalars travel as 64-bit values, so a 32-bit call that carries 0x100000000 is refused here
    // and not silently cut to 0.
    if (request.scalarBits == 32)
        for (auto v : in)
            if (v > 0xFFFFFFFFull) return void(r = R::kBadArgument);
    // Tested ahead of Open, so a connection cut off by an unplug cannot be opened again.
    if (connection.dead) return void(r = R::kNoDevice);
    if (request.selector == 0) {
        // A set refusal lasts until it is cleared and uses up no attempts. The counter below runs
        // down: at 2, two opens fail and the third succeeds.
        if (device.faults.refuseOpen) return void(r = *device.faults.refuseOpen);
        if (device.faults.refuseOpenAttempts > 0) {
            --device.faults.refuseOpenAttempts;
            return void(r = R::kError);
        }
        connection.opened = true;
        return;
    }
    // Holds for Close too, so a second Close gets kNotOpen.
    if (!connection.opened) return void(r = R::kNotOpen);
    auto &mixer = device.mixer;
    switch (request.selector) {
    case 1:
        // PostEnding marks the connection, so closing again after a reopen posts no second
        // message.
        PostEnding(connection, "close");
        connection.opened = false;
        break;
    case 2: {
        if (in.empty() || request.scalarOutputCount < 1) return void(r = R::kBadArgument);
        if (device.faults.failPropertyReads) return void(r = *device.faults.failPropertyReads);
        std::uint32_t value = 0;
        switch (low(0)) {
        case 1: value = device.setup.firmware; break;
        // Widening through int32 keeps the sign: a gain of -5 is returned as 0xFFFFFFFB.
        case 1002: value = static_cast<std::uint32_t>(static_cast<std::int32_t>(mixer.inputGain)); break;
        case 1003: value = static_cast<std::uint32_t>(static_cast<std::int32_t>(mixer.outputVolume)); break;
        case 1004: value = static_cast<std::uint32_t>(static_cast<std::int32_t>(mixer.monitorMix)); break;
        case 1005: value = device.setup.rate; break;
        default: return void(r = R::kBadArgument);
        }
        reply.scalarOutputs.push_back(value);
        break;
    }
    case 3:
        if (request.structInput.size() == kRecordSize && !in.empty()) {
            // The limit stops new record ids only; a stored record can still be replaced when the
            // device is full.
            if (device.records.size() >= kMaxRecordsPerDevice && !device.records.contains(low(0)))
                return void(r = R::kNoResources);
            device.records[low(0)] = request.structInput;
        } else if (request.structInput.empty() && in.size() >= 2) {
            auto value = static_cast<std::int32_t>(low(1));
            std::uint32_t id = low(0);
            // Selector 2 can read these two properties, but callers cannot change them.
            if (id == 1 || id == 1005) return void(r = R::kUnsupported);
            if (id < 1002 || id > 1004 || value < -32768 || value > 32767) return void(r = R::kBadArgument);
            auto v = static_cast<std::int16_t>(value);
            (id == 1002 ? mixer.inputGain : id == 1003 ? mixer.outputVolume : mixer.monitorMix) = v;
        } else {
            return void(r = R::kBadArgument);
        }
        break;
    case 4: {
        if (in.empty() || request.structOutputCapacity < kRecordSize) return void(r = R::kBadArgument);
        auto it = device.records.find(low(0));
        // A record that was never stored reads as 72 zero bytes and is not an error.
        if (it == device.records.end())
            reply.structOutput.assign(kRecordSize, 0);
        else
            reply.structOutput = it->second;
        break;
    }
    case 6:
        if (in.empty()) return void(r = R::kBadArgument);
        break;
    case 1001: {
        if (request.structOutputCapacity < 6) return void(r = R::kBadArgument);
        // Packs the three controls low byte first: -2 is 0xFFFE and goes out as FE FF. Selector
        // 1002 reads the same layout back.
        for (std::int16_t v : {mixer.inputGain, mixer.outputVolume, mixer.monitorMix}) {
            auto u = static_cast<std::uint16_t>(v);
            reply.structOutput.push_back(static_cast<std::uint8_t>(u & 0xFF));
            reply.structOutput.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        break;
    }
    case 1002: {
        // All three controls are replaced together, so a shorter or longer block is refused before
        // any changes.
        if (request.structInput.size() != 6) return void(r = R::kBadArgument);
        const auto &b = request.structInput;
        auto at = [&](int i) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8))); };
        mixer = MixerValues{at(0), at(2), at(4)};
        break;
    }
    default:
        return void(r = R::kUnsupported);
    }
}

}  // namespace CantorEmulator
