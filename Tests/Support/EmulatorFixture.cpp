/*
 * Starts an emulator process in a temporary folder of its own, talks to it over a socket and stops
 * it at teardown. Start() forks and waits for a ready line on the child's standard output before
 * it opens the connection. Most helpers then build an argument list and pass it through Check() to
 * Control(), so a refused command becomes an exception, while RunCommand() launches the executable
 * afresh and collects its output. The process id and the connection are shared state: Stop() ends
 * both, and a further Start() belongs after it.
 */
#include "EmulatorFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "SocketPath.h"
#include "TestFiles.h"

namespace CantorTest {
namespace {

std::string Number(std::uint32_t v) { return std::to_string(v); }

// Runs `argv` with stdout and stderr captured; waits for it.
CommandResult RunProcess(const std::vector<std::string> &argv) {
    int out[2], err[2];
    // The copies that dup2 makes on 1 and 2 do not inherit the close-on-exec flag, so those are
    // the only pipe ends the new program keeps.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent held a write end open, read would never report the end of the output and
    // the loop below would not finish.
    close(out[1]);
    close(err[1]);
    CommandResult result;
    // Both pipes are watched together: a child blocked on a full error pipe would hang if the
    // parent read standard output to its end first.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished pipe drops out while the other
                // is still read.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace

std::string EmulatorFixture::ExecutablePath() { return CANTOR_EMULATOR_EXECUTABLE; }

EmulatorFixture::EmulatorFixture() : EmulatorFixture(std::vector<std::string>{}) {}

EmulatorFixture::EmulatorFixture(std::vector<std::string> serveArguments) : fServeArguments(std::move(serveArguments)) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/cantor-emulator-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
    fFolder = pattern;
    fSocketPath = fFolder + "/emulator.sock";
    fLogPath = fFolder + "/emulator.log";
    try {
        // A constructor that throws gets no destructor call, so the folder has to be removed here.
        Start();
    } catch (...) {
        std::filesystem::remove_all(fFolder);
        throw;
    }
    // Changed only after a successful start, so a failed one leaves the environment as it was.
    if (const char *previous = std::getenv(CantorEmulator::kSocketEnvironmentVariable)) fPreviousEnvironment = previous;
    setenv(CantorEmulator::kSocketEnvironmentVariable, fSocketPath.c_str(), 1);
}

void EmulatorFixture::Start() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Made before the fork: the child of a threaded process may not allocate.
    std::string exe = ExecutablePath();
    std::vector<const char *> argv{exe.c_str(), "--socket", fSocketPath.c_str(), "serve"};
    for (const auto &argument : fServeArguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // Read before the fork: if the parent dies before prctl takes effect, no death signal comes,
    // but the child sees a different parent id and exits.
    pid_t parent = getpid();
    fPid = fork();
    if (fPid < 0) throw std::runtime_error("fork failed");
    if (fPid == 0) {
        // The emulator must not outlive a test process that crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        dup2(ready[1], 1);
        int log = open(fLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log >= 0) dup2(log, 2);
        execv(exe.c_str(), const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    // With the parent's copy closed, a child that exits early ends the read at once instead of
    // using up the timeout.
    close(ready[1]);
    std::string line;
    pollfd fd{ready[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
        // Waits up to ten seconds for each piece of output; a timeout counts as nothing read and
        // ends the loop without a complete line.
        int n = poll(&fd, 1, 10000);
        if (n < 0 && errno == EINTR) continue;
        char buf[256];
        ssize_t got = n > 0 ? read(ready[0], buf, sizeof buf) : 0;
        if (got <= 0) break;
        line.append(buf, static_cast<std::size_t>(got));
    }
    close(ready[0]);
    if (line.find("serving on") == std::string::npos || !fConnection.Open(fSocketPath, "emulator-fixture")) {
        std::string log = TestSupport::ReadFile(fLogPath);
        Stop();
        throw std::runtime_error("the emulator did not start: " + log);
    }
}

std::string EmulatorFixture::Log() const { return TestSupport::ReadFile(fLogPath); }

// Reports a bad exit status as a test failure, since throwing from a destructor would end the
// process. A test that already called Stop() gets 0 here and no second report.
EmulatorFixture::~EmulatorFixture() {
    fConnection.Close();
    int status = Stop();
    if (status != 0) ADD_FAILURE() << "the emulator exited with status " << status << ":\n" << TestSupport::ReadFile(fLogPath);
    if (fPreviousEnvironment)
        setenv(CantorEmulator::kSocketEnvironmentVariable, fPreviousEnvironment->c_str(), 1);
    else
        unsetenv(CantorEmulator::kSocketEnvironmentVariable);
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(fFolder, ignored);
}

int EmulatorFixture::Stop(int signal) {
    if (fPid <= 0) return 0;
    fConnection.Close();
    kill(fPid, signal);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pid_t done = waitpid(fPid, &status, WNOHANG);
        if (done == fPid) break;
        // The child can no longer be waited for, so there is no status to report and 0 stands in.
        if (done < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(fPid, SIGKILL);
            waitpid(fPid, &status, 0);
            fPid = -1;
            // Differs from the 137 that a SIGKILL death would give, so a forced stop after ten
            // seconds can be told apart.
            return 255;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Makes a second Stop() return at once and keeps a later signal from reaching a reused process
    // id.
    fPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The colon makes the key match as a whole name. stol skips the blanks and stops at the unit, so
// "VmRSS:  1234 kB" gives 1234. After a stop the path does not exist and the answer is -1.
long EmulatorFixture::ProcessStatus(const std::string &key) const {
    std::ifstream in("/proc/" + std::to_string(fPid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

CommandResult EmulatorFixture::Control(const std::vector<std::string> &args) {
    // Only a lost connection throws here; a command that fails comes back with its exit code.
    auto reply = fConnection.Call(CantorEmulator::ControlRequest{args});
    if (!reply) throw std::runtime_error("the emulator went away");
    return CommandResult{reply->exitCode, reply->out, reply->err};
}

CommandResult EmulatorFixture::RunCommand(const std::vector<std::string> &args) {
    std::vector<std::string> argv{ExecutablePath(), "--socket", fSocketPath};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
}

std::string EmulatorFixture::Check(const std::vector<std::string> &args) {
    auto result = Control(args);
    if (result.exitCode != 0) {
        std::string command;
        for (const auto &a : args) command += " " + a;
        throw std::runtime_error("cantor-emulator" + command + " failed: " + result.err);
    }
    return result.out;
}

// Passes on only the options that were set, so the emulator applies its own defaults to the rest;
// a number explicitly set to 0 is still sent. Numbers go out in decimal, 0x1111 as 4369, and the
// printed reply is parsed as the new id.
std::uint64_t EmulatorFixture::Plug(const PlugOptions &o) {
    std::vector<std::string> args{"plug"};
    auto add = [&](const char *name, const std::optional<std::uint32_t> &v) {
        if (v) args.insert(args.end(), {name, Number(*v)});
    };
    add("--vendor", o.vendor);
    add("--product", o.product);
    add("--location", o.location);
    add("--bcd", o.bcd);
    add("--firmware", o.firmware);
    add("--rate", o.rate);
    if (!o.driver.empty()) args.insert(args.end(), {"--driver", o.driver});
    if (o.driverType) args.insert(args.end(), {"--driver-type", *o.driverType});
    return std::stoull(Check(args));
}

void EmulatorFixture::Unplug(std::uint64_t id) { Check({"unplug", std::to_string(id)}); }

void EmulatorFixture::Set(std::uint64_t id, const std::vector<std::string> &assignments) {
    std::vector<std::string> args{"set", std::to_string(id)};
    args.insert(args.end(), assignments.begin(), assignments.end());
    Check(args);
}

void EmulatorFixture::Fault(std::uint64_t id, const std::string &fault) { Check({"fault", std::to_string(id), fault}); }

MixerState EmulatorFixture::GetMixer(std::uint64_t id) {
    std::string out = Check({"mixer", std::to_string(id)});
    MixerState state;
    if (std::sscanf(out.c_str(), "input-gain=%d output-volume=%d monitor-mix=%d", &state.inputGain,
                    &state.outputVolume, &state.monitorMix) != 3)
        throw std::runtime_error("unexpected mixer output: " + out);
    return state;
}

std::vector<std::string> EmulatorFixture::Calls(std::uint64_t id) {
    std::vector<std::string> args{"calls"};
    if (id) args.push_back(std::to_string(id));
    std::vector<std::string> lines;
    std::istringstream in(Check(args));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> EmulatorFixture::Calls(std::uint64_t id, const std::string &kind) {
    std::vector<std::string> out;
    for (auto &line : Calls(id)) {
        auto space = line.find(' ');
        // Compares the second word with its trailing space, so "5 device-open x" matches the kind
        // "device-open" but not "device".
        if (space != std::string::npos && line.compare(space + 1, kind.size() + 1, kind + " ") == 0)
            out.push_back(line);
    }
    return out;
}

std::string EmulatorFixture::Tree() { return Check({"tree"}); }

// Tests the condition before the deadline, so one that already holds succeeds even with a zero
// timeout, and one that comes true during the last sleep still counts.
bool EmulatorFixture::WaitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace CantorTest
