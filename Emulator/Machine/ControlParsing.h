// What the control commands share: their replies, how they read numbers
// and device ids, and how they show values.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ControlCommand.h"

namespace CantorEmulator::Control {

// An error reply: one line on standard error, starting with "cantor-emulator: ".
ControlReply Fail(int code, const std::string &message);
ControlReply Ok(std::string out = "");

// Decimal, or hexadecimal with 0x; no sign, no spaces; at most `max`.
bool ParseUnsigned(const std::string &text, std::uint64_t max, std::uint64_t &out);
bool ParseSigned(const std::string &text, std::int64_t min, std::int64_t max, std::int64_t &out);
bool ParseDevice(const std::string &text, std::uint64_t &id);

// "0x" and `digits` hex digits.
std::string Hex(std::uint64_t v, int digits);
std::string Quote(const std::string &text);
// driver-type="TEXT" or driver-type=none.
std::string DriverText(const std::optional<std::string> &type);

// Looks up the device argument (args[1]); an error reply when it is missing or unknown.
std::optional<ControlReply> NeedDevice(Machine &machine, const std::vector<std::string> &args, std::uint64_t &id);
ControlReply Unplugged(std::uint64_t id);

}  // namespace CantorEmulator::Control
