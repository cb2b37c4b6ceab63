#include "CommandLine.h"

#include <grp.h>
#include <malloc.h>
#include <unistd.h>
#include <sys/resource.h>

#include <csignal>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "ControlCommand.h"
#include "MachineChoice.h"
#include "Server.h"
#include "SocketPath.h"
#include "SocketTransport.h"

namespace CantorEmulator {
namespace {

Server *sServer = nullptr;

void StopServer(int) {
    if (sServer) sServer->Stop();
}

// The group whose members may use the mixer; the default may be missing
// (then only root and this account may).
bool DeviceGroup(const std::string &name, bool chosen, std::optional<std::uint32_t> &gid) {
    std::vector<char> buffer(16384);
    group entry{}, *found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        gid = found->gr_gid;
        return true;
    }
    if (chosen) {
        std::fprintf(stderr, "cantor-emulator: serve: no group named %s\n", name.c_str());
        return false;
    }
    std::fprintf(stderr, "cantor-emulator: no group named %s: only root and uid %u may use the devices\n", name.c_str(),
                 static_cast<unsigned>(geteuid()));
    return true;
}

// `--NAME VALUE` or `--NAME=VALUE` at args[i]: true (and i past it) with the value.
bool Option(const std::vector<std::string> &args, std::size_t &i, const std::string &name, std::string &value) {
    if (args[i] == name && i + 1 < args.size()) {
        value = args[++i];
        return true;
    }
    if (args[i].rfind(name + "=", 0) != 0) return false;
    value = args[i].substr(name.size() + 1);
    return true;
}

int Serve(const std::string &path, const std::vector<std::string> &args) {
    std::string groupName = kDefaultDeviceGroup, machineName = kDefaultMachine;
    bool chosen = false;
    std::vector<std::string> machineOptions;  // the chosen machine's own
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (Option(args, i, "--device-group", groupName))
            chosen = true;
        else if (!Option(args, i, "--machine", machineName))
            machineOptions.push_back(args[i]);
    }
    std::string error;
    int exitCode = kExitUsage;
    auto parts = MakeMachine(machineName, machineOptions, error, exitCode);
    if (!parts) {
        std::fprintf(stderr, "cantor-emulator: %s\n", error.c_str());
        return exitCode;
    }
    DeviceAccess access{static_cast<std::uint32_t>(geteuid()), std::nullopt};
    if (!DeviceGroup(groupName, chosen, access.group)) return kExitUsage;
    // Clients' ports and queues are descriptors of this process: take all the
    // system allows (each account's share is bounded by the machine).
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Frame buffers beyond the small one a socket keeps go back to the system
    // the moment they are freed, so what the emulator holds stays within the
    // accounts' budgets (a threshold that rises with each freed buffer would
    // keep them in the heap).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    Machine machine(*parts->driver, access);
    Server server(machine, *parts->devices);
    if (!server.Listen(path, error) || !parts->devices->Start(machine, error)) {
        std::fprintf(stderr, "cantor-emulator: %s\n", error.c_str());
        return kExitFailure;
    }
    sServer = &server;
    struct sigaction action {};
    action.sa_handler = StopServer;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("cantor-emulator: serving on %s\n", path.c_str());
    std::fflush(stdout);
    server.Run();
    parts->devices->Stop();
    sServer = nullptr;
    return kExitOk;
}

}  // namespace

int CommandLineMain(int argc, char **argv) {
    std::string path = EmulatorSocketPath();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--socket") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cantor-emulator: --socket needs a path\n");
                return kExitUsage;
            }
            path = argv[++i];
        } else if (arg.rfind("--socket=", 0) == 0) {
            path = arg.substr(9);
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) {
        std::fputs(ControlUsage().c_str(), stderr);
        return kExitUsage;
    }
    if (args[0] == "serve") return Serve(path, args);
    if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        std::fputs(ControlUsage().c_str(), stdout);
        return kExitOk;
    }
    EmulatorConnection connection;
    if (!connection.Open(path, "cantor-emulator")) {
        std::fprintf(stderr, connection.Refused() ? "cantor-emulator: %s\n" : "cantor-emulator: %s; start one with: cantor-emulator serve\n",
                     connection.Error().c_str());
        return kExitFailure;
    }
    auto reply = connection.Call(ControlRequest{args});
    if (!reply) {
        std::fprintf(stderr, "cantor-emulator: the emulator at %s went away\n", path.c_str());
        return kExitFailure;
    }
    std::fputs(reply->out.c_str(), stdout);
    std::fputs(reply->err.c_str(), stderr);
    return reply->exitCode;
}

}  // namespace CantorEmulator
