#include "ControlCommand.h"

#include <unistd.h>

#include "ControlParsing.h"
#include "DeviceSource.h"

namespace CantorEmulator {

using namespace Control;

namespace {

// The socket is open to every account, but another account must not be able
// to unplug, fault or replace the devices a root service is using.
std::optional<ControlReply> RefuseChange(const std::string &what, std::uint32_t callerUid) {
    // The effective uid counts, since that is the account the emulator acts as. With the emulator
    // running as uid 501, callers 501 and 0 get an empty optional, which means go ahead, and
    // caller 502 gets the refusal.
    const auto owner = static_cast<std::uint32_t>(geteuid());
    if (callerUid == 0 || callerUid == owner) return std::nullopt;
    return Fail(kExitFailure, what + ": only root or the account running the emulator (uid " + std::to_string(owner) +
                                  ") may change the machine");
}

}  // namespace

std::string ControlUsage() {
    return "usage: cantor-emulator [--socket PATH] COMMAND ...\n"
           "  serve [--machine emulated|host] [--device-group NAME]\n"
           "                             run a machine in the foreground: emulated (the default; devices\n"
           "                             come from plug and unplug) or host (devices from udev and the\n"
           "                             sound cards); members of NAME (default audio) may use the mixer,\n"
           "                             besides root and the account running it\n"
           "  serve --machine host [--card-name TEMPLATE] [--proc-root DIR] [--device-table FILE]\n"
           "        [--try-device VENDOR:PRODUCT]\n"
           "                             the host machine: a card is opened as TEMPLATE with its number\n"
           "                             for %d (default hw:%d), its stream state read in DIR/asound\n"
           "                             (default /proc), its control names taken from FILE (default\n"
           "                             PREFIX/share/cantor/host-devices.conf); who may use a card's mixer\n"
           "                             follows its control device. --try-device is for trying things out:\n"
           "                             it publishes that USB audio device as a Cantor (give it a section\n"
           "                             in FILE with its control names)\n"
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

ControlReply Run(Machine &machine, DeviceSource &source, const std::vector<std::string> &args, ControlCaller &caller) {
    const auto callerUid = caller.uid;
    if (args.empty()) return ControlReply{kExitUsage, "", ControlUsage()};
    const std::string &command = args[0];
    std::uint64_t id = 0;
    if (command == "help" || command == "--help" || command == "-h") return Ok(ControlUsage());
    if (command == "plug" || command == "unplug" || command == "set" || command == "fault") {
        if (auto refusal = RefuseChange(command, callerUid)) return *refusal;
        return source.Change(machine, args);
    }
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
    if (command == "mixer" || command == "state") {
        if (auto error = NeedDevice(machine, args, id)) return *error;
        if (args.size() > 2) return Fail(kExitUsage, command + ": unexpected argument " + args[2]);
        auto status = machine.Status(id);
        if (!status) return Unplugged(id);
        if (command == "mixer")
            return Ok("input-gain=" + std::to_string(status->mixer.inputGain) +
                      " output-volume=" + std::to_string(status->mixer.outputVolume) +
                      " monitor-mix=" + std::to_string(status->mixer.monitorMix) + "\n");
        return Ok("firmware=" + Hex(status->firmware, 4) + " rate=" + std::to_string(status->rate) +
                  " connections=" + std::to_string(status->connections) + " open=" + (status->open ? "yes" : "no") +
                  " entry=" + std::to_string(status->entry) + " " + DriverText(status->setup.driverType) + "\n");
    }
    if (command == "serve") return Fail(kExitUsage, "an emulator is already serving on this socket");
    return Fail(kExitUsage, "unknown command " + command + " (try: cantor-emulator help)");
}

}  // namespace

ControlReply RunControl(Machine &machine, DeviceSource &source, const std::vector<std::string> &args,
                        ControlCaller &caller) {
    auto reply = Run(machine, source, args, caller);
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
