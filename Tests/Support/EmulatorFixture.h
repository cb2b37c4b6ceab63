// A private emulator for one test: `cantor-emulator serve` on a socket in its
// own temporary folder, stopped (and the folder removed) when the fixture
// ends, also when the test fails. While the fixture lives,
// CANTOR_EMULATOR_SOCKET points at its socket, so the IOKit client of the
// test process and every child process find this emulator and no other.
//
//   CantorTest::EmulatorFixture emulator;
//   auto id = emulator.Plug();                        // a Cantor, primary driver
//   auto other = emulator.Plug({.product = 0x1111, .driver = "none"});
//   ... run the code under test ...
//   auto lines = emulator.Calls(id, "call");          // call log lines of one kind
//   EXPECT_EQ(emulator.GetMixer(id).monitorMix, -656);
//
// Helpers that can fail throw std::runtime_error with the emulator's message
// (GoogleTest reports it as a failure of the test).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SocketTransport.h"

namespace CantorTest {

struct PlugOptions {
    // Every field has a default, so designated initializers may name any subset.
    std::optional<std::uint32_t> vendor = std::nullopt;
    std::optional<std::uint32_t> product = std::nullopt;
    std::optional<std::uint32_t> location = std::nullopt;
    std::optional<std::uint32_t> bcd = std::nullopt;
    std::string driver = "";  // "primary", "other", "none"; empty: the default (primary)
    std::optional<std::string> driverType = std::nullopt;
    std::optional<std::uint32_t> firmware = std::nullopt;
    std::optional<std::uint32_t> rate = std::nullopt;
};

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct MixerState {
    int inputGain = 0;
    int outputVolume = 0;
    int monitorMix = 0;
};

class EmulatorFixture {
public:
    EmulatorFixture();
    // With more arguments of `serve` (e.g. the host machine's: --machine host ...).
    explicit EmulatorFixture(std::vector<std::string> serveArguments);
    ~EmulatorFixture();
    EmulatorFixture(const EmulatorFixture &) = delete;
    EmulatorFixture &operator=(const EmulatorFixture &) = delete;

    const std::string &SocketPath() const { return fSocketPath; }
    const std::string &Folder() const { return fFolder; }  // private, removed at teardown
    std::string Log() const;  // what the emulator wrote on standard error so far
    pid_t Pid() const { return fPid; }
    // A number of the emulator's /proc status ("VmRSS" in kB, "Threads"), or -1.
    long ProcessStatus(const std::string &key) const;

    // A control command through the protocol (fast; same output as the tool).
    CommandResult Control(const std::vector<std::string> &args);
    // The same, through a real `cantor-emulator --socket PATH ...` process.
    CommandResult RunCommand(const std::vector<std::string> &args);
    // Control(), throwing unless it succeeded; answers its standard output.
    std::string Check(const std::vector<std::string> &args);

    std::uint64_t Plug(const PlugOptions &options = {});
    void Unplug(std::uint64_t id);
    void Set(std::uint64_t id, const std::vector<std::string> &assignments);  // {"input-gain=3", ...}
    void Fault(std::uint64_t id, const std::string &fault);                   // "refuse-open", "queue-size=100"
    MixerState GetMixer(std::uint64_t id);
    // Call log lines, oldest first; id 0 = every device. With a kind ("call",
    // "device-open", "reenumerate", ...) only the lines of that kind.
    std::vector<std::string> Calls(std::uint64_t id = 0);
    std::vector<std::string> Calls(std::uint64_t id, const std::string &kind);
    std::string Tree();

    // Stops the emulator now with `signal`; answers its exit status (0 after
    // a clean stop).
    int Stop(int signal = 15 /* SIGTERM */);
    // Starts a new, empty emulator on the same socket after a Stop.
    void Start();

    // Polls `done` every few milliseconds until it holds or `timeout` passes.
    static bool WaitFor(const std::function<bool()> &done,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    static std::string ExecutablePath();

private:
    std::string fFolder;
    std::string fSocketPath;
    std::string fLogPath;
    std::vector<std::string> fServeArguments;
    pid_t fPid = -1;
    std::optional<std::string> fPreviousEnvironment;
    CantorEmulator::EmulatorConnection fConnection;
};

}  // namespace CantorTest
