/*
 * Carries out the driver's user-client calls. RunMethod makes the shared checks, finds the table
 * entry through FindMethod and runs its handler, which fills the reply and returns a result.
 * Opening state lives on the connection, while records and faults live on the device and so are
 * shared by its connections. Property and mixer values are not kept here but go through the
 * Driver.
 */
#include "DriverMethods.h"

namespace CantorEmulator {

namespace {

constexpr std::size_t kRecordSize = 72;  // UcMsgData

// The driver reads the low 32 bits of each input scalar.
std::uint32_t Low(const MethodCall &call, std::size_t i) { return static_cast<std::uint32_t>(call.request.scalarInputs[i]); }

// refuseOpen refuses for as long as it is set, while refuseOpenAttempts runs down: at 2, the first
// two opens fail with kError and the third succeeds. RunMethod admits other methods only once
// `opened` is set.
std::int32_t Open(MethodCall &call) {
    auto &faults = call.device.faults;
    if (faults.refuseOpen) return *faults.refuseOpen;
    if (faults.refuseOpenAttempts > 0) {
        --faults.refuseOpenAttempts;
        return R::kError;
    }
    call.connection.opened = true;
    return R::kSuccess;
}

std::int32_t Close(MethodCall &call) {
    call.closed = true;
    return R::kSuccess;
}

std::int32_t GetProperty(MethodCall &call) {
    if (call.request.scalarInputs.empty() || call.request.scalarOutputCount < 1) return R::kBadArgument;
    // The fault comes before the id check, so while it is set even an unknown property id answers
    // with the fault's result.
    if (call.device.faults.failPropertyReads) return *call.device.faults.failPropertyReads;
    const auto id = Low(call, 0);
    if (id != kPropFirmwareVersion && id != kPropSampleRate && !IsMixerProperty(id)) return R::kBadArgument;
    std::uint32_t value = 0;
    const auto result = call.driver.Read(call.device.id, static_cast<PropertyId>(id), value);
    if (result == R::kSuccess) call.reply.scalarOutputs.push_back(value);
    return result;
}

std::int32_t SetProperty(MethodCall &call) {
    if (call.request.scalarInputs.size() < 2) return R::kBadArgument;
    const auto id = Low(call, 0);
    // Reading the low 32 bits as signed lets a client pass a negative as 0xFFFFFFFB or
    // sign-extended to 64 bits; both give -5.
    const auto value = static_cast<std::int32_t>(Low(call, 1));
    if (id == kPropFirmwareVersion || id == kPropSampleRate) return R::kUnsupported;
    // The range is checked before the cast to 16 bits, where 40000 would otherwise wrap to a
    // negative value.
    if (!IsMixerProperty(id) || value < -32768 || value > 32767) return R::kBadArgument;
    return call.driver.Write(call.device.id, static_cast<PropertyId>(id), static_cast<std::int16_t>(value));
}

std::int32_t SetData(MethodCall &call) {
    if (call.request.structInput.size() != kRecordSize || call.request.scalarInputs.empty()) return R::kBadArgument;
    auto &records = call.device.records;
    const auto id = Low(call, 0);
    // The limit stops only new ids; a record that already exists can still be replaced when the
    // device is full.
    if (records.size() >= Machine::kMaxRecordsPerDevice && !records.contains(id)) return R::kNoResources;
    records[id] = call.request.structInput;
    return R::kSuccess;
}

// An id never stored answers success with 72 zero bytes, so a client cannot tell it from a stored
// record of zeros.
std::int32_t GetData(MethodCall &call) {
    if (call.request.scalarInputs.empty() || call.request.structOutputCapacity < kRecordSize) return R::kBadArgument;
    auto it = call.device.records.find(Low(call, 0));
    if (it == call.device.records.end())
        call.reply.structOutput.assign(kRecordSize, 0);
    else
        call.reply.structOutput = it->second;
    return R::kSuccess;
}

std::int32_t SendMessage(MethodCall &call) { return call.request.scalarInputs.empty() ? R::kBadArgument : R::kSuccess; }

// This order fixes the layout of the 6 preference bytes: input gain at 0, output volume at 2,
// monitor mix at 4.
constexpr PropertyId kMixer[] = {kPropInputGain, kPropOutputVolume, kPropMonitorMix};

// The three mixer values, int16 little-endian each.
std::int32_t GetPreferenceData(MethodCall &call) {
    if (call.request.structOutputCapacity < 6) return R::kBadArgument;
    std::uint8_t bytes[6];
    for (int i = 0; i < 3; ++i) {
        std::uint32_t value = 0;
        if (auto result = call.driver.Read(call.device.id, kMixer[i], value); result != R::kSuccess) return result;
        // Low byte first: -5 arrives as 0xFFFFFFFB and is stored as FB FF.
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    }
    call.reply.structOutput.assign(bytes, bytes + 6);
    return R::kSuccess;
}

std::int32_t SetPreferenceData(MethodCall &call) {
    const auto &b = call.request.structInput;
    if (b.size() != 6) return R::kBadArgument;
    for (int i = 0; i < 3; ++i) {
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
        // The values are written one at a time, so when the second fails the first has already
        // taken effect.
        if (auto result = call.driver.Write(call.device.id, kMixer[i], value); result != R::kSuccess) return result;
    }
    return R::kSuccess;
}

using Input = DriverMethod::Input;

// Selectors must stay unique except where the input kinds tell the entries apart, since FindMethod
// takes the first match.
constexpr DriverMethod kMethods[] = {
    {0, "Open", Input::kAny, Open},
    {1, "Close", Input::kAny, Close},
    {2, "GetProperty", Input::kAny, GetProperty},
    {3, "SetProperty", Input::kNoStruct, SetProperty},
    {3, "SetData", Input::kStruct, SetData},
    {4, "GetData", Input::kAny, GetData},
    {6, "SendMessage", Input::kAny, SendMessage},
    {1001, "GetPreferenceData", Input::kAny, GetPreferenceData},
    {1002, "SetPreferenceData", Input::kAny, SetPreferenceData},
};

}  // namespace

// An empty structure counts as none: selector 3 with 72 bytes finds SetData, and without any finds
// SetProperty.
const DriverMethod *FindMethod(const CallMethodRequest &request) {
    const bool withStruct = !request.structInput.empty();
    for (const auto &method : kMethods)
        if (method.selector == request.selector &&
            (method.input == Input::kAny || (method.input == Input::kStruct) == withStruct))
            return &method;
    return nullptr;
}

const char *MethodName(const CallMethodRequest &request) {
    const auto *method = FindMethod(request);
    return method ? method->name : "Unknown";
}

std::int32_t RunMethod(MethodCall &call) {
    auto &reply = call.reply;
    reply.scalarOutputs.clear();
    reply.structOutput.clear();
    const auto &request = call.request;
    reply.result = [&] {
        if (request.scalarBits != 32 && request.scalarBits != 64) return R::kBadArgument;
        if (request.scalarBits == 32)
            for (auto v : request.scalarInputs)
                if (v > 0xFFFFFFFFull) return R::kBadArgument;
        // A dead connection is reported before the open check, so its client learns that the
        // device is gone even if it never opened it.
        if (call.connection.dead) return R::kNoDevice;
        const auto *method = FindMethod(request);
        // The open check precedes the unknown-method answer: before Open, a selector outside the
        // table gets kNotOpen, and afterwards kUnsupported.
        if (request.selector != 0 && !call.connection.opened) return R::kNotOpen;
        return method ? method->handler(call) : R::kUnsupported;
    }();
    // A failed call carries no outputs, whatever its handler had already put in the reply.
    if (reply.result != R::kSuccess) {
        reply.scalarOutputs.clear();
        reply.structOutput.clear();
    }
    return reply.result;
}

}  // namespace CantorEmulator
