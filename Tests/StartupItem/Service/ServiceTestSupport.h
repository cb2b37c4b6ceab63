// What the service's integration tests share: a private emulator, a private
// settings folder, and helpers to save values and to wait for log lines.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

    bool WaitForRestores(std::uint64_t id, std::size_t count = 1) {
        return EmulatorFixture::WaitFor([&] { return Restores(id) >= count; });
    }

    bool WaitForCalls(std::uint64_t id, const std::string &kind, std::size_t count = 1) {
        return EmulatorFixture::WaitFor([&] { return Count(id, kind) >= count; });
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
