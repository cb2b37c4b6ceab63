// What the service's integration tests share: a private emulator, a private
// settings folder, and helpers to save values and to wait for log lines.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace CantorTest
