/*
 * Turns the words of a control command into checked values, and results into replies. The signed
 * and device-id readers both go through ParseUnsigned, so they share its syntax. NeedDevice builds
 * on them and hands back a ready error reply, or nothing when the command may go on with the id.
 */
#include "ControlParsing.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace CantorEmulator::Control {

ControlReply Fail(int code, const std::string &message) {
    return ControlReply{code, "", "cantor-emulator: " + message + "\n"};
}

ControlReply Ok(std::string out) { return ControlReply{kExitOk, std::move(out), ""}; }

bool ParseUnsigned(const std::string &text, std::uint64_t max, std::uint64_t &out) {
    // strtoull would skip leading spaces and take a sign, wrapping "-1" to a huge value, so these
    // are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    int base = 10;
    std::string digits = text;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
        if (digits.empty() || digits[0] == '-' || digits[0] == '+') return false;
    }
    // strtoull reports overflow through errno and never clears it, so an old error would reject a
    // good number.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(digits.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

bool ParseSigned(const std::string &text, std::int64_t min, std::int64_t max, std::int64_t &out) {
    if (text.empty()) return false;
    bool negative = text[0] == '-';
    std::uint64_t magnitude = 0;
    // The limit of 2^62 keeps the negation below from overflowing; "--5" fails because
    // ParseUnsigned refuses the second sign.
    if (!ParseUnsigned(negative ? text.substr(1) : text, 1ull << 62, magnitude)) return false;
    std::int64_t v = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (v < min || v > max) return false;
    out = v;
    return true;
}

bool ParseDevice(const std::string &text, std::uint64_t &id) { return ParseUnsigned(text, ~0ull >> 1, id) && id > 0; }

std::string Hex(std::uint64_t v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string Quote(const std::string &text) { return QuoteText(text); }

std::string DriverText(const std::optional<std::string> &type) {
    return type ? "driver-type=" + Quote(*type) : std::string("driver-type=none");
}

// Looks up the device argument; an error reply when it is missing or unknown.
std::optional<ControlReply> NeedDevice(Machine &machine, const std::vector<std::string> &args, std::uint64_t &id) {
    if (args.size() < 2) return Fail(kExitUsage, args[0] + ": missing device id");
    if (!ParseDevice(args[1], id)) return Fail(kExitUsage, args[0] + ": bad device id: " + args[1]);
    // Exists also accepts ids of unplugged devices, so a caller that needs a present device must
    // still check for that.
    if (!machine.Exists(id)) return Fail(kExitFailure, "unknown device id " + args[1]);
    return std::nullopt;
}

ControlReply Unplugged(std::uint64_t id) { return Fail(kExitFailure, "device " + std::to_string(id) + " is unplugged"); }

}  // namespace CantorEmulator::Control
