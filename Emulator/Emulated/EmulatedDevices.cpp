/*
 * Turns the text arguments of control commands into changes on a Machine and on the
 * SimulatedDriver beside it. Change picks the handler by the first argument; plug creates a
 * device, and the other commands first have their device argument resolved by NeedDevice. Plug,
 * Set and Fault parse all their arguments into local variables before they apply anything, so a
 * usage error leaves the machine as it was. Mixer values, rate and firmware go to the driver,
 * while faults and posted entries go to the machine.
 */
#include "EmulatedDevices.h"

#include <chrono>
#include <cstdlib>
#include <map>

#include "ControlParsing.h"

namespace CantorEmulator {

using namespace Control;

namespace {

namespace R = IOReturnCodes;

// Decodes two hex digits per byte, high digit first, after an optional 0x: "0x01ff" gives the
// bytes 01 and ff. An odd digit count fails, and so do more than 2 * 1024 * 1024 digits, which is
// 1 MiB of bytes. Empty text or a bare "0x" succeeds with no bytes. When a bad digit is met, out
// already holds the bytes before it, so use it only on success.
bool ParseHexBytes(const std::string &text, std::vector<std::uint8_t> &out) {
    std::string digits = text;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    if (digits.size() % 2 != 0 || digits.size() > 2 * 1024 * 1024) return false;
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Looks the text up as a name first and only then reads it as a number. The code is left untouched
// on failure, so a caller's default survives.
bool ParseCode(const std::string &text, std::int32_t &code) {
    static const std::map<std::string, std::int32_t> names = {
        {"error", R::kError},           {"no-device", R::kNoDevice},     {"not-open", R::kNotOpen},
        {"exclusive-access", R::kExclusiveAccess}, {"not-responding", R::kNotResponding},
        {"unsupported", R::kUnsupported}, {"aborted", R::kAborted},      {"no-memory", R::kNoMemory},
        {"not-ready", R::kNotReady},    {"offline", R::kOffline},
    };
    auto it = names.find(text);
    if (it != names.end()) {
        code = it->second;
        return true;
    }
    std::uint64_t v = 0;
    // Zero is refused because it is IOKit's success code and could not express a failure.
    if (!ParseUnsigned(text, 0xFFFFFFFFull, v) || v == 0) return false;
    // The number is parsed unsigned and its 32 bits are then kept as a signed code, so 4294967295
    // becomes -1.
    code = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
}

// Builds the setup and the driver's first values from the options, then plugs once at the end and
// answers the new id. The command name is args[0], so options start at 1. An option given twice
// keeps its last value.
ControlReply Plug(Machine &machine, SimulatedDriver &simulated, const std::vector<std::string> &args) {
    DeviceSetup setup;
    SimulatedDriver::Values values;
    std::optional<std::string> driver, driverType;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string option = args[i], value;
        auto eq = option.find('=');
        // Both "--rate=48000" and "--rate 48000" are accepted. The split is at the first '=', so a
        // value may itself contain one.
        if (option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
        } else if (i + 1 < args.size()) {
            // Advancing i consumes the value, so the loop does not take it for an option. The next
            // argument is taken whatever it looks like: "--driver --rate" fails because "--rate"
            // is not a valid driver.
            value = args[++i];
        } else {
            return Fail(kExitUsage, "plug: option " + option + " needs a value");
        }
        std::uint64_t n = 0;
        // Writes the field only when parsing succeeds. Each caller passes a max of at most
        // 0xFFFFFFFF, so the narrowing to 32 bits loses nothing.
        auto number = [&](std::uint64_t max, std::uint32_t &field) {
            if (!ParseUnsigned(value, max, n)) return false;
            field = static_cast<std::uint32_t>(n);
            return true;
        };
        bool ok = true;
        if (option == "--vendor") ok = number(0xFFFF, setup.vendor);
        else if (option == "--product") ok = number(0xFFFF, setup.product);
        else if (option == "--bcd") ok = number(0xFFFF, setup.bcd);
        else if (option == "--firmware") ok = number(0xFFFFFFFF, values.firmware);
        else if (option == "--rate") ok = number(0xFFFFFFFF, values.rate);
        else if (option == "--location") {
            // A failed parse still copies zero into setup here, but the check of ok below returns
            // before setup is used.
            std::uint32_t location = 0;
            ok = number(0xFFFFFFFF, location);
            setup.location = location;
        } else if (option == "--driver") {
            ok = value == "primary" || value == "other" || value == "none";
            driver = value;
        } else if (option == "--driver-type") {
            if (value.size() > Machine::kMaxNameBytes)
                return Fail(kExitUsage, "plug: --driver-type is longer than " + std::to_string(Machine::kMaxNameBytes) + " bytes");
            driverType = value;
        } else {
            return Fail(kExitUsage, "plug: unknown option " + option);
        }
        if (!ok) return Fail(kExitUsage, "plug: bad value for " + option + ": " + value);
    }
    // An absent --driver compares unequal to "none", so --driver-type may stand alone.
    if (driverType && driver == "none") return Fail(kExitUsage, "plug: --driver-type needs a driver (not --driver none)");
    // An explicit type wins over --driver other. With "primary", or with neither option, the
    // default in DeviceSetup stays.
    if (driverType)
        setup.driverType = *driverType;
    else if (driver == "other")
        setup.driverType = "Secondary";
    else if (driver == "none")
        setup.driverType.reset();
    // The id comes from the machine, so the driver's values are stored through a callback that
    // receives it.
    const auto id = machine.Plug(setup, [&](std::uint64_t device) { simulated.Put(device, values); });
    return Ok(std::to_string(id) + "\n");
}

// Collects every KEY=VALUE pair, from args[2] on, into optionals and applies them together. A key
// that was not given stays empty and leaves its value alone; a key given twice keeps the last one.
ControlReply Set(Machine &machine, SimulatedDriver &driver, const std::vector<std::string> &args, std::uint64_t id) {
    if (args.size() < 3) return Fail(kExitUsage, "set: nothing to set (KEY=VALUE: input-gain, output-volume, monitor-mix, rate, firmware)");
    // Checked before the pairs are parsed, so an unplugged device is reported ahead of a bad key.
    // Only the presence of the status matters here.
    auto status = machine.Status(id);
    if (!status) return Unplugged(id);
    std::optional<std::int16_t> mixer[3];  // input gain, output volume, monitor mix
    std::optional<std::uint32_t> rate, firmware;
    for (std::size_t i = 2; i < args.size(); ++i) {
        auto eq = args[i].find('=');
        if (eq == std::string::npos) return Fail(kExitUsage, "set: expected KEY=VALUE, got " + args[i]);
        std::string key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
        std::int64_t s = 0;
        std::uint64_t u = 0;
        if (key == "input-gain" || key == "output-volume" || key == "monitor-mix") {
            if (!ParseSigned(value, -32768, 32767, s)) return Fail(kExitUsage, "set: bad value for " + key + ": " + value + " (-32768 to 32767)");
            mixer[key == "input-gain" ? 0 : key == "output-volume" ? 1 : 2] = static_cast<std::int16_t>(s);
        } else if (key == "rate" || key == "firmware") {
            if (!ParseUnsigned(value, 0xFFFFFFFF, u)) return Fail(kExitUsage, "set: bad value for " + key + ": " + value);
            (key == "rate" ? rate : firmware) = static_cast<std::uint32_t>(u);
        } else {
            return Fail(kExitUsage, "set: unknown key " + key + " (input-gain, output-volume, monitor-mix, rate, firmware)");
        }
    }
    // Update runs this under the driver's lock, so a concurrent Read sees none or all of the new
    // values. For "rate=44100" alone, the four other fields are assigned the values they already
    // have.
    const bool plugged = driver.Update(id, [&](SimulatedDriver::Values &values) {
        values.mixer.inputGain = mixer[0].value_or(values.mixer.inputGain);
        values.mixer.outputVolume = mixer[1].value_or(values.mixer.outputVolume);
        values.mixer.monitorMix = mixer[2].value_or(values.mixer.monitorMix);
        values.rate = rate.value_or(values.rate);
        values.firmware = firmware.value_or(values.firmware);
    });
    // The device may have been forgotten since the status check above, and Update then answers
    // false.
    return plugged ? Ok() : Unplugged(id);
}

// Edits a copy of the device's present faults, working through the arguments from left to right,
// and stores the copy once all are valid. Faults that are not named therefore stay in force across
// commands.
ControlReply Fault(Machine &machine, const std::vector<std::string> &args, std::uint64_t id) {
    if (args.size() < 3) return Fail(kExitUsage, "fault: missing fault name");
    auto current = machine.Faults(id);
    if (!current) return Unplugged(id);
    DeviceFaults faults = *current;
    std::optional<std::vector<std::uint8_t>> post;
    for (std::size_t i = 2; i < args.size(); ++i) {
        auto eq = args[i].find('=');
        // Without an '=', eq is npos and substr returns the whole argument, which is how a bare
        // fault name works.
        std::string name = args[i].substr(0, eq);
        bool hasValue = eq != std::string::npos;
        std::string value = hasValue ? args[i].substr(eq + 1) : "";
        bool off = hasValue && value == "off";
        auto bad = [&](const std::string &expected) {
            return Fail(kExitUsage, "fault: bad value for " + name + ": " + value + " (" + expected + ")");
        };
        // Handles the faults that carry a result code. A bare "refuse-open" stores the fallback
        // kError, "refuse-open=offline" stores kOffline, and "refuse-open=off" removes the fault.
        // The field is unchanged when the value does not parse.
        auto code = [&](std::optional<std::int32_t> &field, std::int32_t fallback) -> bool {
            if (off) return field.reset(), true;
            std::int32_t c = fallback;
            if (hasValue && !ParseCode(value, c)) return false;
            field = c;
            return true;
        };
        // Drops the stored faults and also those named earlier in the same command: "clear
        // refuse-open" leaves one fault, "refuse-open clear" leaves none. An entry waiting in post
        // is kept, since it is not part of faults.
        if (name == "clear" && !hasValue) {
            faults = DeviceFaults{};
        } else if (name == "refuse-open") {
            if (!code(faults.refuseOpen, R::kError)) return bad("an IOKit code");
        } else if (name == "refuse-connection") {
            if (!code(faults.refuseConnection, R::kError)) return bad("an IOKit code");
        } else if (name == "fail-property-reads") {
            if (!code(faults.failPropertyReads, R::kNotResponding)) return bad("an IOKit code");
        } else if (name == "reenumerate-fails") {
            if (!code(faults.reenumerateFails, R::kNotResponding)) return bad("an IOKit code");
        } else if (name == "destroy-plugin") {
            // This fault has no default code. The bare name is refused here, so the fallback
            // passed below is never stored.
            if (!hasValue) return bad("no-device, not-open, error or an IOKit code");
            if (!code(faults.destroyPlugin, R::kError)) return bad("no-device, not-open, error or an IOKit code");
        } else if (name == "queue-size") {
            std::uint64_t n = 0;
            if (off) faults.queueSize.reset();
            else if (!ParseUnsigned(value, 16u * 1024 * 1024, n) || n < 16) return bad("16 to 16777216 bytes");
            else faults.queueSize = static_cast<std::uint32_t>(n);
        } else if (name == "post-entry") {
            // The bytes only wait in post until the faults are stored. If post-entry is given
            // twice, just the last entry is posted. There is no "off" for it, as that is not hex.
            std::vector<std::uint8_t> bytes;
            if (!hasValue || !ParseHexBytes(value, bytes)) return bad("hex bytes, e.g. 01000000");
            post = std::move(bytes);
        } else if (name == "hold-open") {
            char *end = nullptr;
            // strtod runs only when there is a value, and the tests below look at *end only after
            // ruling out a missing one. Empty text needs its own test because strtod would stop at
            // its terminator and look like a complete zero. Writing !(seconds >= 0) also refuses
            // NaN, which a plain "less than zero" test would let through.
            double seconds = hasValue ? std::strtod(value.c_str(), &end) : -1;
            if (off) seconds = 0;
            else if (!hasValue || value.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400) return bad("seconds, 0 to 86400");
            // The time is kept as a deadline counted from now: "hold-open=2.5" ends two and a half
            // seconds after this line runs. Both "off" and 0 give a deadline that is already
            // reached.
            faults.holdOpenUntil = Machine::Clock::now() +
                                   std::chrono::duration_cast<Machine::Clock::duration>(std::chrono::duration<double>(seconds));
        } else if (name == "hold-open-attempts" || name == "refuse-open-attempts") {
            // For "off" n stays 0, so it means the same as a count of 0.
            std::uint64_t n = 0;
            if (!off && (!hasValue || !ParseUnsigned(value, 1000000, n))) return bad("a count, 0 to 1000000");
            (name == "hold-open-attempts" ? faults.holdOpenAttempts : faults.refuseOpenAttempts) =
                static_cast<std::uint32_t>(n);
        } else if (name == "after-reenumerate") {
            // Two fields are needed because "none" is a real choice: it sets the flag with an
            // empty type, while "off" clears the flag as well.
            if (off) {
                faults.afterReenumerateSet = false;
                faults.afterReenumerate.reset();
            } else if (value == "primary" || value == "other" || value == "none") {
                faults.afterReenumerateSet = true;
                faults.afterReenumerate = value == "primary" ? std::optional<std::string>("Primary")
                                          : value == "other" ? std::optional<std::string>("Secondary")
                                                             : std::nullopt;
            } else {
                return bad("primary, other or none");
            }
        } else {
            return Fail(kExitUsage, "fault: unknown fault " + name +
                                        " (refuse-open, refuse-connection, fail-property-reads, queue-size, post-entry, "
                                        "hold-open, hold-open-attempts, refuse-open-attempts, after-reenumerate, reenumerate-fails, "
                                        "destroy-plugin, clear)");
        }
    }
    // The device can be unplugged between reading its faults and storing them, so the result is
    // checked again.
    if (!machine.SetFaults(id, faults)) return Unplugged(id);
    // The entry is posted with the new faults already stored. If posting fails, the command fails
    // but those faults remain set.
    if (post) {
        auto error = machine.PostEntry(id, *post);
        if (!error.empty()) return Fail(kExitFailure, error);
    }
    return Ok();
}

}  // namespace

// Expects the command name in args[0]; at() throws on an empty list. Plug is handled before
// NeedDevice because it has no device id to resolve yet.
ControlReply EmulatedDevices::Change(Machine &machine, const std::vector<std::string> &args) {
    const std::string &command = args.at(0);
    if (command == "plug") return Plug(machine, fDriver, args);
    std::uint64_t id = 0;
    if (auto error = NeedDevice(machine, args, id)) return *error;
    if (command == "set") return Set(machine, fDriver, args, id);
    if (command == "fault") return Fault(machine, args, id);
    // What is left is handled as an unplug, which takes the device and nothing more.
    if (args.size() > 2) return Fail(kExitUsage, command + ": unexpected argument " + args[2]);
    return machine.Unplug(id) ? Ok() : Fail(kExitFailure, "device " + args[1] + " is already unplugged");
}

}  // namespace CantorEmulator
