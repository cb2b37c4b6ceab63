// The Cantor driver's user-client method table: one entry per method, with
// the selector a client calls, the name the call log shows and the handler.
// The handlers keep the driver's own rules (records, faults, argument
// checks) and reach the driver's values through the machine's Driver.
#pragma once
#include <cstdint>

#include "MachineState.h"

namespace CantorEmulator {

// One method call, as a handler sees it.
struct MethodCall {
    Machine::Connection &connection;
    Machine::Device &device;
    Driver &driver;
    const CallMethodRequest &request;
    CallMethodReply &reply;
    bool closed = false;  // Close: the machine posts the ending message
};

struct DriverMethod {
    std::uint32_t selector;
    const char *name;
    // Selector 3 is two methods: SetData with a structure input, SetProperty without.
    enum class Input { kAny, kNoStruct, kStruct } input;
    std::int32_t (*handler)(MethodCall &call);
};

// The method a request calls; null for a selector the driver does not have.
const DriverMethod *FindMethod(const CallMethodRequest &request);
// The name the call log shows for the request's method ("Unknown" outside the table).
const char *MethodName(const CallMethodRequest &request);
// Runs the call: the checks every method shares, then its handler. Answers
// the IOKit result (also left in the reply).
std::int32_t RunMethod(MethodCall &call);

}  // namespace CantorEmulator
