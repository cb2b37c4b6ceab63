// What the host machine's system tests plug into the daemon: the umockdev
// testbed (USB devices, their cards' sysfs entries and nodes), the tests'
// ALSA cards, a private /proc, and the tools that act on them as a user
// would (cantor-defaults, amixer, CantorCS).
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "ServiceProcess.h"
#include "TestCardFolder.h"
#include "UsbTestbed.h"

namespace CantorTest {

class HostMachineHardware {
public:
    HostMachineHardware() {
        std::filesystem::create_directories(fProc);
        // The kernel's USB audio driver is loaded.
        std::filesystem::create_directories(fTestbed.Root() + "/sys/module/snd_usb_audio");
    }

    // `serve` arguments of a host machine over this hardware.
    std::vector<std::string> ServeArguments() const {
        return {"--machine", "host", "--card-name", TestCard::TestCardFolder::kNameTemplate, "--proc-root", fProc, "--device-table",
                CANTOR_DEVICE_TABLE};
    }
    // The saved mixer values, written as `defaults write` would.
    static void Save(const std::string &settingsRoot, int inputGain, int outputVolume, int monitorMix) {
        for (auto [key, value] : {std::pair{"Input Gain", inputGain}, {"Output Volume", outputVolume}, {"Monitor Mix", monitorMix}}) {
            auto run = TestSupport::RunProgram({CANTOR_DEFAULTS, "write", key, "-int", std::to_string(value)},
                                               {{"CANTOR_FOLDER_ROOT", settingsRoot}});
            ASSERT_EQ(run.exitStatus, 0) << run.err;
        }
    }
    // The real CantorCS on the daemon in `daemonFolder`, outside the preload.
    static std::unique_ptr<ServiceProcess> StartCantorCS(const std::string &daemonFolder, const std::string &settingsRoot) {
        return std::make_unique<ServiceProcess>(daemonFolder, CantorCSPath(), std::vector<std::string>{},
                                                std::vector<std::string>{"CANTOR_FOLDER_ROOT=" + settingsRoot, "LD_PRELOAD="});
    }
    // A Cantor on port `port` whose kernel driver decision is made (bound),
    // with card `card` bound to it (none for -1).
    std::string Plug(int port, int card,
                     const std::vector<TestCard::ControlSetup> &controls = TestCard::TestCardFolder::CantorControls()) {
        if (card >= 0) {
            EXPECT_TRUE(fCards.AddCard(card, controls));
        }
        TestSupport::TestUsbDevice device;
        device.sysname = "1-" + std::to_string(port);
        device.devpath = std::to_string(port);
        device.devnum = std::to_string(4 + port);
        device.serial = "CS000" + std::to_string(port);
        device.bound = false;
        auto path = fTestbed.AddUsbDevice(device);
        if (card >= 0) fTestbed.AddCard(path, card);
        fTestbed.Bind(path);
        return path;
    }
    int Raw(int card, const char *control) { return TestCard::ControlValue(fCards.CardPath(card), control).value_or(-9999); }
    TestSupport::ProgramOutcome Amixer(int card, std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/amixer", "-D", TestCard::TestCardFolder::CardName(card)});
        return TestSupport::RunProgram(args, {{"LD_PRELOAD", ""}});
    }

    TestSupport::UsbTestbed fTestbed;
    TestCard::TestCardFolder fCards;
    std::string fProc = fCards.Path() + "/proc";
};

}  // namespace CantorTest
