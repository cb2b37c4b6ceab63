// What the service's integration tests share: a private emulator, a private
// settings folder, and helpers to save values and to wait for log lines.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EmulatorFixture.h"
#include "ServiceProcess.h"
#include "VeltoUsbCantorPreferences.h"

namespace CantorTest {

class ServiceTest : public ::testing::Test {
protected:
    EmulatorFixture emulator;
    std::string settingsRoot = emulator.Folder() + "/settings";

    ServiceTest() { setenv("CANTOR_FOLDER_ROOT", settingsRoot.c_str(), 1); }

    std::vector<std::string> Environment() const { return {"CANTOR_FOLDER_ROOT=" + settingsRoot}; }

    // Saves the three mixer values the way the pane does.
    void SaveValues(int inputGain, int outputVolume, int monitorMix) {
        VeltoUsbCantorPreferences *preferences = NSAlloc<VeltoUsbCantorPreferences>()->init();
        ASSERT_NE(preferences, nullptr);
        preferences->SetVolume(nullptr, 0, inputGain);
        preferences->SetVolume(nullptr, 1, outputVolume);
        preferences->SetVolume(nullptr, 2, monitorMix);
        ASSERT_TRUE(preferences->SavePreferences());
        preferences->release();
    }

    std::size_t Count(std::uint64_t id, const std::string &kind) { return emulator.Calls(id, kind).size(); }

    // Calls of selector 1002, the whole mixer record written.
    std::size_t Restores(std::uint64_t id) {
        std::size_t n = 0;
        for (const auto &line : emulator.Calls(id, "call"))
            if (line.find("selector=1002 ") != std::string::npos) ++n;
        return n;
    }

    bool WaitForRestores(std::uint64_t id, std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return EmulatorFixture::WaitFor([&] { return Restores(id) >= count; }, timeout);
    }

    bool WaitForCalls(std::uint64_t id, const std::string &kind, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return EmulatorFixture::WaitFor([&] { return Count(id, kind) >= count; }, timeout);
    }

    // For CantorCSTestClockPath(): every pause `scale` times shorter (0: a
    // pause lasts until a stop) and written to the pause log.
    std::string pauseLog = emulator.Folder() + "/pauses.log";
    std::vector<std::string> ClockEnvironment(int scale = 1000) {
        auto env = Environment();
        env.push_back("CANTOR_TEST_CLOCK_SCALE=" + std::to_string(scale));
        env.push_back("CANTOR_TEST_PAUSE_LOG=" + pauseLog);
        return env;
    }
    std::vector<std::chrono::nanoseconds> Pauses() {
        std::ifstream in(pauseLog);
        std::vector<std::chrono::nanoseconds> pauses;
        std::string word;
        long long ns = 0;
        while (in >> word >> ns) pauses.emplace_back(ns);
        return pauses;
    }

    // Runs the service in a mount namespace of its own whose /dev holds the
    // real devices and, when `log` is given, a system-log socket at that
    // path (without one the service's log lines go to its standard error).
    // Needs root; a test checks IsRunning or its status to tell.
    std::vector<std::string> PrivateDev(const std::string &log = "") const {
        const std::string script =
            "set -e; old=\"$0\"/olddev; mkdir -p \"$old\"; mount --bind /dev \"$old\"; mount -t tmpfs -o mode=755 tmpfs /dev; "
            "for f in \"$old\"/*; do [ \"${f##*/}\" = log ] || ln -s \"$f\" /dev/; done; "
            "if [ -n \"$1\" ]; then ln -s \"$1\" /dev/log; fi; shift; exec \"$@\"";
        return {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", script, emulator.Folder(), log};
    }
    // The service's log lines on standard error that hold `text`.
    static std::size_t ErrorLines(const ServiceProcess &service, const std::string &text) {
        std::istringstream lines(service.Errors());
        std::size_t n = 0;
        for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
        return n;
    }
};

// A log socket of the test's own, for a service whose /dev/log links to it.
class PrivateLog {
public:
    explicit PrivateLog(const std::string &path) : fPath(path) {
        fSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fSocket < 0 || path.size() >= sizeof address.sun_path) return;
        std::strcpy(address.sun_path, path.c_str());
        if (bind(fSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fSocket);
            fSocket = -1;
        }
    }
    ~PrivateLog() {
        if (fSocket >= 0) close(fSocket);
    }
    PrivateLog(const PrivateLog &) = delete;
    PrivateLog &operator=(const PrivateLog &) = delete;

    bool IsOpen() const { return fSocket >= 0; }
    const std::string &Path() const { return fPath; }
    // The messages received so far.
    std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        char buffer[2048];
        for (;;) {
            ssize_t n = recv(fSocket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            messages.emplace_back(buffer, static_cast<size_t>(n));
        }
        return messages;
    }

private:
    std::string fPath;
    int fSocket = -1;
};

}  // namespace CantorTest
