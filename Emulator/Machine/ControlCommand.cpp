#include "ControlCommand.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

namespace CantorEmulator {
namespace {

namespace R = IOReturnCodes;

ControlReply Fail(int code, const std::string &message) {
    return ControlReply{code, "", "cantor-emulator: " + message + "\n"};
}

ControlReply Ok(std::string out = "") { return ControlReply{kExitOk, std::move(out), ""}; }

// The socket is open to every account, but another account must not be able
// to unplug, fault or replace the devices a root service is using.
std::optional<ControlReply> RefuseChange(const std::string &what, std::uint32_t callerUid) {
    const auto owner = static_cast<std::uint32_t>(geteuid());
    if (callerUid == 0 || callerUid == owner) return std::nullopt;
    return Fail(kExitFailure, what + ": only root or the account running the emulator (uid " + std::to_string(owner) +
                                  ") may change the machine");
}

bool ParseUnsigned(const std::string &text, std::uint64_t max, std::uint64_t &out) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    int base = 10;
    std::string digits = text;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
        if (digits.empty() || digits[0] == '-' || digits[0] == '+') return false;
    }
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
    if (!ParseUnsigned(text, 0xFFFFFFFFull, v) || v == 0) return false;
    code = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
}

std::string Quote(const std::string &text) { return QuoteText(text); }

std::string DriverText(const std::optional<std::string> &type) {
    return type ? "driver-type=" + Quote(*type) : std::string("driver-type=none");
}

ControlReply Plug(Machine &machine, const std::vector<std::string> &args) {
    DeviceSetup setup;
    std::optional<std::string> driver, driverType;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string option = args[i], value;
        auto eq = option.find('=');
        if (option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return Fail(kExitUsage, "plug: option " + option + " needs a value");
        }
        std::uint64_t n = 0;
        auto number = [&](std::uint64_t max, std::uint32_t &field) {
            if (!ParseUnsigned(value, max, n)) return false;
            field = static_cast<std::uint32_t>(n);
            return true;
        };
        bool ok = true;
        if (option == "--vendor") ok = number(0xFFFF, setup.vendor);
        else if (option == "--product") ok = number(0xFFFF, setup.product);
        else if (option == "--bcd") ok = number(0xFFFF, setup.bcd);
        else if (option == "--firmware") ok = number(0xFFFFFFFF, setup.firmware);
        else if (option == "--rate") ok = number(0xFFFFFFFF, setup.rate);
        else if (option == "--location") {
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
    if (driverType && driver == "none") return Fail(kExitUsage, "plug: --driver-type needs a driver (not --driver none)");
    if (driverType)
        setup.driverType = *driverType;
    else if (driver == "other")
        setup.driverType = "Secondary";
    else if (driver == "none")
        setup.driverType.reset();
    return Ok(std::to_string(machine.Plug(setup)) + "\n");
}

// Looks up the device argument; an error reply when it is missing or unknown.
std::optional<ControlReply> NeedDevice(Machine &machine, const std::vector<std::string> &args, std::uint64_t &id) {
    if (args.size() < 2) return Fail(kExitUsage, args[0] + ": missing device id");
    if (!ParseDevice(args[1], id)) return Fail(kExitUsage, args[0] + ": bad device id: " + args[1]);
    if (!machine.Exists(id)) return Fail(kExitFailure, "unknown device id " + args[1]);
    return std::nullopt;
}

ControlReply Unplugged(std::uint64_t id) { return Fail(kExitFailure, "device " + std::to_string(id) + " is unplugged"); }

ControlReply Set(Machine &machine, const std::vector<std::string> &args, std::uint64_t id) {
    if (args.size() < 3) return Fail(kExitUsage, "set: nothing to set (KEY=VALUE: input-gain, output-volume, monitor-mix, rate, firmware)");
    auto status = machine.Status(id);
    if (!status) return Unplugged(id);
    MixerValues mixer = status->mixer;
    std::optional<std::uint32_t> rate, firmware;
    for (std::size_t i = 2; i < args.size(); ++i) {
        auto eq = args[i].find('=');
        if (eq == std::string::npos) return Fail(kExitUsage, "set: expected KEY=VALUE, got " + args[i]);
        std::string key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
        std::int64_t s = 0;
        std::uint64_t u = 0;
        if (key == "input-gain" || key == "output-volume" || key == "monitor-mix") {
            if (!ParseSigned(value, -32768, 32767, s)) return Fail(kExitUsage, "set: bad value for " + key + ": " + value + " (-32768 to 32767)");
            (key == "input-gain" ? mixer.inputGain : key == "output-volume" ? mixer.outputVolume : mixer.monitorMix) =
                static_cast<std::int16_t>(s);
        } else if (key == "rate" || key == "firmware") {
            if (!ParseUnsigned(value, 0xFFFFFFFF, u)) return Fail(kExitUsage, "set: bad value for " + key + ": " + value);
            (key == "rate" ? rate : firmware) = static_cast<std::uint32_t>(u);
        } else {
            return Fail(kExitUsage, "set: unknown key " + key + " (input-gain, output-volume, monitor-mix, rate, firmware)");
        }
    }
    bool ok = machine.SetMixer(id, mixer);
    if (ok && rate) ok = machine.SetRate(id, *rate);
    if (ok && firmware) ok = machine.SetFirmware(id, *firmware);
    return ok ? Ok() : Unplugged(id);
}

ControlReply Fault(Machine &machine, const std::vector<std::string> &args, std::uint64_t id) {
    if (args.size() < 3) return Fail(kExitUsage, "fault: missing fault name");
    auto current = machine.Faults(id);
    if (!current) return Unplugged(id);
    DeviceFaults faults = *current;
    std::optional<std::vector<std::uint8_t>> post;
    for (std::size_t i = 2; i < args.size(); ++i) {
        auto eq = args[i].find('=');
        std::string name = args[i].substr(0, eq);
        bool hasValue = eq != std::string::npos;
        std::string value = hasValue ? args[i].substr(eq + 1) : "";
        bool off = hasValue && value == "off";
        auto bad = [&](const std::string &expected) {
            return Fail(kExitUsage, "fault: bad value for " + name + ": " + value + " (" + expected + ")");
        };
        auto code = [&](std::optional<std::int32_t> &field, std::int32_t fallback) -> bool {
            if (off) return field.reset(), true;
            std::int32_t c = fallback;
            if (hasValue && !ParseCode(value, c)) return false;
            field = c;
            return true;
        };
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
            if (!hasValue) return bad("no-device, not-open, error or an IOKit code");
            if (!code(faults.destroyPlugin, R::kError)) return bad("no-device, not-open, error or an IOKit code");
        } else if (name == "queue-size") {
            std::uint64_t n = 0;
            if (off) faults.queueSize.reset();
            else if (!ParseUnsigned(value, 16u * 1024 * 1024, n) || n < 16) return bad("16 to 16777216 bytes");
            else faults.queueSize = static_cast<std::uint32_t>(n);
        } else if (name == "post-entry") {
            std::vector<std::uint8_t> bytes;
            if (!hasValue || !ParseHexBytes(value, bytes)) return bad("hex bytes, e.g. 01000000");
            post = std::move(bytes);
        } else if (name == "hold-open") {
            char *end = nullptr;
            double seconds = hasValue ? std::strtod(value.c_str(), &end) : -1;
            if (off) seconds = 0;
            else if (!hasValue || value.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400) return bad("seconds, 0 to 86400");
            faults.holdOpenUntil = Machine::Clock::now() +
                                   std::chrono::duration_cast<Machine::Clock::duration>(std::chrono::duration<double>(seconds));
        } else if (name == "hold-open-attempts" || name == "refuse-open-attempts") {
            std::uint64_t n = 0;
            if (!off && (!hasValue || !ParseUnsigned(value, 1000000, n))) return bad("a count, 0 to 1000000");
            (name == "hold-open-attempts" ? faults.holdOpenAttempts : faults.refuseOpenAttempts) =
                static_cast<std::uint32_t>(n);
        } else if (name == "after-reenumerate") {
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
    if (!machine.SetFaults(id, faults)) return Unplugged(id);
    if (post) {
        auto error = machine.PostEntry(id, *post);
        if (!error.empty()) return Fail(kExitFailure, error);
    }
    return Ok();
}

}  // namespace

std::string ControlUsage() {
    return "usage: cantor-emulator [--socket PATH] COMMAND ...\n"
           "  serve [--device-group NAME] run the emulator in the foreground; members of NAME (default audio)\n"
           "                             may use the mixer, besides root and the account running it\n"
           "  plug [--vendor N] [--product N] [--location N] [--bcd N]\n"
           "       [--driver primary|other|none] [--driver-type TEXT] [--firmware N] [--rate HZ]\n"
           "                             plug a device in; prints its id\n"
           "  unplug ID                  unplug a device\n"
           "  devices                    list the plugged devices\n"
           "  mixer ID                   print input-gain=N output-volume=N monitor-mix=N\n"
           "  state ID                   print firmware, rate, connections and open state\n"
           "  set ID KEY=VALUE ...       input-gain, output-volume, monitor-mix, rate, firmware\n"
           "  fault ID NAME[=VALUE] ...  inject a fault (see docs/emulator.md); fault ID clear\n"
           "  calls [--times] [ID]       print the call log, oldest first (--times: monotonic microseconds first)\n"
           "  tree                       print the registry below the root\n"
           "  kext [remove|restore]      the driver's kernel extension: print installed or removed, remove it or put it back\n"
           "  clients                    list the call sockets: process, account, requests served, what each holds\n";
}

namespace {

ControlReply Run(Machine &machine, const std::vector<std::string> &args, ControlCaller &caller) {
    const auto callerUid = caller.uid;
    if (args.empty()) return ControlReply{kExitUsage, "", ControlUsage()};
    const std::string &command = args[0];
    std::uint64_t id = 0;
    if (command == "help" || command == "--help" || command == "-h") return Ok(ControlUsage());
    if (command == "plug" || command == "unplug" || command == "set" || command == "fault")
        if (auto refusal = RefuseChange(command, callerUid)) return *refusal;
    if (command == "plug") return Plug(machine, args);
    if (command == "kext") {
        if (args.size() > 2) return Fail(kExitUsage, "kext: unexpected argument " + args[2]);
        if (args.size() == 2 && args[1] != "remove" && args[1] != "restore")
            return Fail(kExitUsage, "kext: expected remove or restore, not " + args[1]);
        if (args.size() == 2) {
            if (auto refusal = RefuseChange("kext " + args[1], callerUid)) return *refusal;
            machine.SetDriverBundleInstalled(args[1] == "restore");
        }
        return Ok(machine.DriverBundleInstalled() ? "installed\n" : "removed\n");
    }
    if (command == "tree") {
        if (args.size() > 1) return Fail(kExitUsage, "tree: unexpected argument " + args[1]);
        return Ok(machine.Tree());
    }
    if (command == "devices") {
        if (args.size() > 1) return Fail(kExitUsage, "devices: unexpected argument " + args[1]);
        std::string out;
        for (const auto &d : machine.Devices())
            out += std::to_string(d.id) + " vendor=" + Hex(d.setup.vendor, 4) + " product=" + Hex(d.setup.product, 4) +
                   " location=" + Hex(d.location, 8) + " bcd=" + Hex(d.setup.bcd, 4) + " entry=" +
                   std::to_string(d.entry) + " " + DriverText(d.setup.driverType) + "\n";
        return Ok(out);
    }
    if (command == "clients") {
        if (args.size() > 1) return Fail(kExitUsage, "clients: unexpected argument " + args[1]);
        std::string out;
        for (const auto &c : machine.Clients())
            out += std::to_string(c.id) + " pid=" + std::to_string(c.pid) + " uid=" + std::to_string(c.uid) +
                   " name=" + Quote(c.name) + " requests=" + std::to_string(c.requests) +
                   " ports=" + std::to_string(c.ports) + " connections=" + std::to_string(c.connections) +
                   " notifications=" + std::to_string(c.notifications) + "\n";
        return Ok(out);
    }
    if (command == "calls") {
        std::vector<std::string> rest(args.begin(), args.end());
        const bool withTimes = rest.size() > 1 && rest[1] == "--times";
        if (withTimes) rest.erase(rest.begin() + 1);
        if (rest.size() > 2) return Fail(kExitUsage, "calls: unexpected argument " + rest[2]);
        if (rest.size() == 2)
            if (auto error = NeedDevice(machine, rest, id)) return *error;
        auto out = machine.Calls(id, withTimes, caller.session, caller.counted);
        if (!out)
            return Fail(kExitFailure, "calls: the replies of account " + std::to_string(callerUid) +
                                          " hold all the memory it may use for now (" +
                                          std::to_string(Machine::kMaxBufferBytesPerAccount >> 20) +
                                          " MiB); try again once they have been read");
        return Ok(std::move(*out));
    }
    if (command == "unplug" || command == "mixer" || command == "state" || command == "set" || command == "fault") {
        if (auto error = NeedDevice(machine, args, id)) return *error;
        if (command == "set") return Set(machine, args, id);
        if (command == "fault") return Fault(machine, args, id);
        if (args.size() > 2) return Fail(kExitUsage, command + ": unexpected argument " + args[2]);
        if (command == "unplug") return machine.Unplug(id) ? Ok() : Fail(kExitFailure, "device " + args[1] + " is already unplugged");
        auto status = machine.Status(id);
        if (!status) return Unplugged(id);
        if (command == "mixer")
            return Ok("input-gain=" + std::to_string(status->mixer.inputGain) +
                      " output-volume=" + std::to_string(status->mixer.outputVolume) +
                      " monitor-mix=" + std::to_string(status->mixer.monitorMix) + "\n");
        return Ok("firmware=" + Hex(status->setup.firmware, 4) + " rate=" + std::to_string(status->setup.rate) +
                  " connections=" + std::to_string(status->connections) + " open=" + (status->open ? "yes" : "no") +
                  " entry=" + std::to_string(status->entry) + " " + DriverText(status->setup.driverType) + "\n");
    }
    if (command == "serve") return Fail(kExitUsage, "an emulator is already serving on this socket");
    return Fail(kExitUsage, "unknown command " + command + " (try: cantor-emulator help)");
}

}  // namespace

ControlReply RunControl(Machine &machine, const std::vector<std::string> &args, std::uint32_t callerUid) {
    ControlCaller caller{callerUid, 0};
    return RunControl(machine, args, caller);
}

ControlReply RunControl(Machine &machine, const std::vector<std::string> &args, ControlCaller &caller) {
    auto reply = Run(machine, args, caller);
    // The reply travels in one frame (with its exit code and two lengths); a
    // larger one would cost the caller its socket instead of an answer.
    constexpr std::size_t kFramed = 12;
    const std::size_t size = reply.out.size() + reply.err.size();
    if (size > kMaxFrameSize - kFramed)
        return Fail(kExitFailure, args[0] + ": output too large (" + std::to_string(size) + " bytes; a reply holds at most " +
                                      std::to_string(kMaxFrameSize - kFramed) + ")");
    return reply;
}

}  // namespace CantorEmulator
