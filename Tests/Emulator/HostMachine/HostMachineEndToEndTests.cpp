// The whole system on the host machine over simulated hardware: the daemon
// (`serve --machine host`) under umockdev's preload, its cards the tests'
// ALSA card, the real CantorCS, and amixer as any ALSA tool sees the cards.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "DriverPresence.h"
#include "EmulatorFixture.h"
#include "EmulatorTestClient.h"
#include "HostMachineHardware.h"

using CantorTest::EmulatorFixture;
using CantorTest::ServiceProcess;
using TestCard::TestCardFolder;
using TestSupport::TestUsbDevice;

namespace {

class HostMachineTest : public ::testing::Test, protected CantorTest::HostMachineHardware {
protected:
    void SetUp() override {
        fMachine = std::make_unique<EmulatorFixture>(ServeArguments());
        fSettings = fMachine->Folder() + "/settings";
    }
    void TearDown() override {
        fService.reset();
        fMachine.reset();
    }

    void Save(int inputGain, int outputVolume, int monitorMix) { HostMachineHardware::Save(fSettings, inputGain, outputVolume, monitorMix); }
    void StartService() { fService = StartCantorCS(fMachine->Folder(), fSettings); }
    bool WaitFor(const std::function<bool()> &done) { return EmulatorFixture::WaitFor(done, std::chrono::seconds(20)); }
    std::string Mixer(int id) { return fMachine->Control({"mixer", std::to_string(id)}).out; }
    std::size_t Count(int id, const std::string &kind) { return fMachine->Calls(id, kind).size(); }

    std::unique_ptr<EmulatorFixture> fMachine;
    std::string fSettings;
    std::unique_ptr<ServiceProcess> fService;
};

}  // namespace

TEST_F(HostMachineTest, APluggedCantorGetsTheSavedValuesThatAmixerShowsAndFollowsAmixer) {
    Save(20, -160, -320);
    StartService();
    auto path = Plug(2, 0);
    // -10 dB and -20 dB on the controls' 1/4 dB steps from -64 dB.
    ASSERT_TRUE(WaitFor([&] { return Raw(0, "Mic Playback Volume") == 176; })) << fService->Errors() << fMachine->Log();
    EXPECT_EQ(Raw(0, "Mic Capture Volume"), 20);
    EXPECT_EQ(Raw(0, "Speaker Playback Volume"), 216);
    auto shown = Amixer(0, {"cget", "name=Speaker Playback Volume"});
    EXPECT_NE(shown.out.find(": values=216,216"), std::string::npos) << shown.out << shown.err;
    EXPECT_EQ(Mixer(1), "input-gain=20 output-volume=-160 monitor-mix=-320\n");
    auto devices = fMachine->Control({"devices"}).out;
    EXPECT_NE(devices.find("1 vendor=0xe4a2 product=0x3c17 location=0x01200000 bcd=0x0102"), std::string::npos) << devices;
    EXPECT_NE(devices.find("driver-type=\"Primary\""), std::string::npos) << devices;
    EXPECT_NE(fMachine->Tree().find("\"USB Serial Number\" = \"CS0002\""), std::string::npos);
    EXPECT_EQ(Count(1, "reenumerate"), 0u);

    // Another ALSA tool changes a control: what the driver reads follows.
    ASSERT_EQ(Amixer(0, {"cset", "name=Mic Playback Volume", "200"}).exitStatus, 0);
    EXPECT_EQ(Mixer(1), "input-gain=20 output-volume=-160 monitor-mix=-224\n");  // -14 dB

    fTestbed.Remove(path);
    ASSERT_TRUE(WaitFor([&] { return fMachine->Control({"devices"}).out.empty(); }));
    EXPECT_EQ(fMachine->Control({"mixer", "1"}).exitCode, 1);
    fService->Interrupt();
    EXPECT_EQ(fService->WaitForExit(), 0);
}

TEST_F(HostMachineTest, ACantorWithoutItsCardIsResetOnceAndRestoredWhenItComesBackWithOne) {
    Save(30, 0, -656);
    std::atomic<int> resets{0};
    StartService();
    ASSERT_TRUE(fCards.AddCantorCard(1));
    // The kernel's USB audio driver binds to it during the reset. The handler
    // is in place before the plug: the service may reset it at once.
    std::string path;
    fTestbed.HandleResets("/dev/bus/usb/001/007", [&] {
        if (++resets == 1) fTestbed.AddCard(path, 1);
        return 0;
    });
    path = Plug(3, -1);
    ASSERT_TRUE(WaitFor([&] { return Raw(1, "Mic Capture Volume") == 30; })) << fService->Errors() << fMachine->Log();
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(Count(1, "reenumerate"), 1u);
    EXPECT_EQ(Raw(1, "Mic Playback Volume"), 92);
    EXPECT_NE(fMachine->Log().find("host: USB device 1-3: reset through /dev/bus/usb/001/007\n"), std::string::npos)
        << fMachine->Log();
    // Only once per run, also when it comes back without its card again: a
    // Cantor plugged after it is restored, so the service has handled it.
    fTestbed.Remove(path);
    Plug(4, -1);
    Plug(5, 2);
    ASSERT_TRUE(WaitFor([&] { return Raw(2, "Mic Capture Volume") == 30; })) << fMachine->Log();
    EXPECT_EQ(resets, 1);
    EXPECT_NE(fMachine->Control({"devices"}).out.find("driver-type=none"), std::string::npos);
}

TEST_F(HostMachineTest, TwoCantorsAreEachRestoredOnTheirOwnCard) {
    Save(11, -32, -48);
    StartService();
    Plug(2, 0);
    Plug(3, 1);
    for (int card : {0, 1}) {
        ASSERT_TRUE(WaitFor([&] { return Raw(card, "Mic Playback Volume") == 244; })) << card << fMachine->Log();
        EXPECT_EQ(Raw(card, "Mic Capture Volume"), 11);
        EXPECT_EQ(Raw(card, "Speaker Playback Volume"), 248);
    }
}

TEST_F(HostMachineTest, BadInputGetsOneLineAndTheRestStillWorks) {
    Save(12, 0, 0);
    StartService();
    // A card that lacks the monitor mix control.
    auto controls = TestCardFolder::CantorControls();
    controls.pop_back();
    Plug(2, 0, controls);
    ASSERT_TRUE(WaitFor([&] { return Raw(0, "Mic Capture Volume") == 12; })) << fMachine->Log();
    EXPECT_EQ(Raw(0, "Speaker Playback Volume"), 256);
    auto log = fMachine->Log();
    EXPECT_NE(log.find("host: card cantortest0: control \"Mic Playback Volume\" does not exist; monitor-mix is not available\n"),
              std::string::npos) << log;
    // A device whose sysfs attributes are garbage is left out, with its line.
    TestUsbDevice garbage;
    garbage.sysname = "1-5";
    garbage.devnum = "9";
    garbage.vendor = "e4a2";
    garbage.product = "3c1x";
    fTestbed.AddUsbDevice(garbage);
    ASSERT_TRUE(WaitFor([&] { return fMachine->Log().find("USB device 1-5: \"idProduct\"") != std::string::npos; }));
    EXPECT_EQ(fMachine->Control({"devices"}).out.find("location=0x01500000"), std::string::npos);
    // A control write the card refuses is an IOKit error, never a crash.
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::failErrno, EIO));
    EXPECT_EQ(fMachine->Control({"mixer", "1"}).exitCode, 0);
    EXPECT_NE(fMachine->Log().find("reading control \"Mic Capture Volume\" failed: Input/output error"), std::string::npos);
    // The commands that change devices are the emulated machine's.
    auto plug = fMachine->Control({"plug"});
    EXPECT_EQ(plug.exitCode, 1);
    EXPECT_NE(plug.err.find("this machine's devices come from udev and the card"), std::string::npos) << plug.err;
}

TEST_F(HostMachineTest, TheDriverIsInstalledWhileTheKernelsUsbAudioDriverIsThere) {
    EXPECT_EQ(fMachine->Control({"kext"}).out, "installed\n");
    // Unloaded, and not a module of this kernel (the test machine has none):
    // seen at the next event the machine wakes for.
    std::filesystem::remove(fTestbed.Root() + "/sys/module/snd_usb_audio");
    if (CantorHostMachine::UsbAudioDriverAvailable()) GTEST_SKIP() << "this kernel has snd-usb-audio as a module";
    Plug(6, -1);
    ASSERT_TRUE(WaitFor([&] { return fMachine->Control({"kext"}).out == "removed\n"; })) << fMachine->Log();
    std::filesystem::create_directories(fTestbed.Root() + "/sys/module/snd_usb_audio");
    Plug(7, -1);
    ASSERT_TRUE(WaitFor([&] { return fMachine->Control({"kext"}).out == "installed\n"; }));
}

TEST_F(HostMachineTest, WhoMayUseAMixerFollowsTheCardsControlDevice) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to try the mixer as nobody";
    Plug(2, 0);
    ASSERT_TRUE(WaitFor([&] { return fMachine->Control({"devices"}).out.find("\"Primary\"") != std::string::npos; }));
    ASSERT_EQ(chmod(fMachine->Folder().c_str(), 0711), 0);  // nobody reaches the socket, nothing else
    // nobody opens a user-client connection to the Cantor: its answer.
    auto asNobody = [&] {
        return TestSupport::ReportFromChild([&] {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return std::string("could not become nobody");
            CantorTest::TestClient client(fMachine->SocketPath());
            auto opened = client.Call(CantorEmulator::ServiceOpenRequest{client.UserClientOf(), 0});
            return std::to_string(opened.result);
        });
    };
    // The control device is root's alone: refused.
    ASSERT_EQ(chmod("/dev/snd/controlC0", 0600), 0);
    EXPECT_EQ(asNobody(), std::to_string(static_cast<std::int32_t>(0xE00002C1)));
    // Everyone may open it: so may nobody use the mixer.
    ASSERT_EQ(chmod("/dev/snd/controlC0", 0666), 0);
    EXPECT_EQ(asNobody(), "0");
}
