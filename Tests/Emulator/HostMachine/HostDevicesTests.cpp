// The host machine's devices over simulated hardware: USB devices and cards
// from a umockdev testbed, the cards' controls from the tests' ALSA card.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "EmulatorProtocol.h"
#include "HostDevices.h"
#include "TestCardFolder.h"
#include "UsbTestbed.h"

using namespace CantorHostMachine;
using TestCard::TestCardFolder;
using TestSupport::TestUsbDevice;
namespace R = CantorEmulator::IOReturnCodes;

namespace {

// Keeps the order across all three callbacks in one list of short lines, so a test can check the
// sequence with plain string comparisons. The plugged list holds the full devices, indexed by plug
// events alone and not by line.
struct Recorder : HostDevices::Publisher {
    std::vector<std::string> lines;
    std::vector<PublishedDevice> plugged;
    void Plugged(const PublishedDevice &device) override {
        plugged.push_back(device);
        lines.push_back("plugged " + Name(device.syspath) + (device.primary ? " primary" : ""));
    }
    void DriverGone(const std::string &syspath) override { lines.push_back("driver gone " + Name(syspath)); }
    void Unplugged(const std::string &syspath) override { lines.push_back("unplugged " + Name(syspath)); }
    // Takes the part after the last slash, the kernel name such as 1-2. Without a slash rfind
    // gives npos, npos + 1 wraps to 0 and the whole string is returned.
    static std::string Name(const std::string &syspath) { return syspath.substr(syspath.rfind('/') + 1); }
};

const char *kTable =
    "[e4a2:3c17]\nname = Cantor\ninput-gain = Mic Capture Volume\noutput-volume = Speaker Playback Volume\n"
    "monitor-mix = Mic Playback Volume\n"
    "[0d8c:0014]\nname = USB headset\noutput-volume = Headset Playback Volume\n";

// Simulated USB devices come from fTestbed and card contents from fCards; the two are joined by
// the card number. The test drives HostDevices itself by polling its descriptors and calling
// Handle, as an event loop would.
class HostDevicesTest : public ::testing::Test {
protected:
    void Start(std::optional<std::pair<std::uint16_t, std::uint16_t>> tryDevice = std::nullopt) {
        std::vector<std::string> errors;
        HostOptions options;
        options.table = ParseDeviceTable(kTable, errors);
        options.cardNameTemplate = TestCardFolder::kNameTemplate;
        options.procRoot = fProc.string();
        options.tryDevice = tryDevice;
        fDevices = std::make_unique<HostDevices>(std::move(options), fPublished, [this](const std::string &line) { fLog.push_back(line); });
        std::string error;
        ASSERT_TRUE(fDevices->Start(error)) << error;
    }
    // Handles events until `count` publisher lines were recorded.
    void WaitForLines(std::size_t count) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fPublished.lines.size() < count && std::chrono::steady_clock::now() < until) {
            // The list is built anew on each pass, so a change that Handle makes to the
            // descriptors is taken up. The 200 ms limit lets Handle run without an event too, so
            // that retries that fall due are made.
            std::vector<pollfd> descriptors;
            for (int fd : fDevices->Descriptors()) descriptors.push_back({fd, POLLIN, 0});
            poll(descriptors.data(), descriptors.size(), 200);
            fDevices->Handle(HostDevices::Clock::now());
        }
        ASSERT_GE(fPublished.lines.size(), count) << ::testing::PrintToString(fPublished.lines);
    }
    // A negative card number plugs the device without a card. The device is added unbound, then
    // its card, then bound, so the card is already in place when the bind event is handled. An
    // existing card is left as it is, which lets a test set it up first, for example to refuse
    // opens.
    std::string PlugCantor(int card, TestUsbDevice device = {}) {
        if (card >= 0 && !std::filesystem::exists(fCards.CardPath(card))) {
            EXPECT_TRUE(fCards.AddCantorCard(card));
        }
        device.bound = false;
        auto path = fTestbed.AddUsbDevice(device);
        if (card >= 0) fTestbed.AddCard(path, card);
        fTestbed.Bind(path);
        return path;
    }
    int Raw(int card, const char *control) { return TestCard::ControlValue(fCards.CardPath(card), control).value_or(-9999); }

    TestSupport::UsbTestbed fTestbed;
    TestCardFolder fCards;
    std::filesystem::path fProc = std::filesystem::path(fCards.Path()) / "proc";
    Recorder fPublished;
    std::vector<std::string> fLog;
    // Declared last and so destroyed first, while the publisher and the log that it calls still
    // exist.
    std::unique_ptr<HostDevices> fDevices;
};

}  // namespace

TEST_F(HostDevicesTest, ACantorWithItsCardIsPublishedWithTheDriverAndServedOverTheCard) {
    Start();
    auto path = PlugCantor(0);
    WaitForLines(1);
    EXPECT_EQ(fPublished.lines[0], "plugged 1-2 primary");
    const auto &device = fPublished.plugged[0];
    EXPECT_EQ(device.info.vendor, kCantorVendor);
    EXPECT_EQ(device.info.product, kCantorProduct);
    EXPECT_EQ(device.tableName, "Cantor");
    EXPECT_EQ(fDevices->Firmware(path), 0x0102u);
    EXPECT_EQ(fDevices->ControlNode(path), "/dev/snd/controlC0");

    EXPECT_EQ(fDevices->SetMixer(path, MixerValue::InputGain, 16), R::kSuccess);
    EXPECT_EQ(fDevices->SetMixer(path, MixerValue::OutputVolume, 0), R::kSuccess);
    EXPECT_EQ(fDevices->SetMixer(path, MixerValue::MonitorMix, -656), R::kSuccess);
    EXPECT_EQ(Raw(0, "Mic Capture Volume"), 16);
    EXPECT_EQ(Raw(0, "Speaker Playback Volume"), 256);
    EXPECT_EQ(Raw(0, "Mic Playback Volume"), 92);
    std::int16_t value = 0;
    EXPECT_EQ(fDevices->GetMixer(path, MixerValue::MonitorMix, value), R::kSuccess);
    EXPECT_EQ(value, -656);

    // With no stream files below fProc the rate is 0; once a playback substream reports RUNNING,
    // its hw_params supplies the 48000.
    EXPECT_EQ(fDevices->SampleRate(path), 0u);
    std::filesystem::create_directories(fProc / "asound/card0/pcm0p/sub0");
    std::ofstream(fProc / "asound/card0/pcm0p/sub0/status") << "state: RUNNING\n";
    std::ofstream(fProc / "asound/card0/pcm0p/sub0/hw_params") << "rate: 48000 (48000/1)\n";
    EXPECT_EQ(fDevices->SampleRate(path), 48000u);

    // The kernel takes the card away first, then the device.
    fTestbed.Remove(path);
    WaitForLines(3);
    EXPECT_EQ(fPublished.lines[1], "driver gone 1-2");
    EXPECT_EQ(fPublished.lines[2], "unplugged 1-2");
    EXPECT_EQ(fDevices->GetMixer(path, MixerValue::MonitorMix, value), R::kNoDevice);
    EXPECT_TRUE(fLog.empty()) << fLog.front();
}

TEST_F(HostDevicesTest, ACardBoundLaterPublishesTheDeviceAnewAndOneThatGoesTakesTheDriver) {
    Start();
    auto path = PlugCantor(-1);
    WaitForLines(1);
    EXPECT_EQ(fPublished.lines[0], "plugged 1-2");
    std::int16_t value = 0;
    EXPECT_EQ(fDevices->GetMixer(path, MixerValue::InputGain, value), R::kNoDevice);
    ASSERT_TRUE(fCards.AddCantorCard(2));
    auto control = fTestbed.AddCard(path, 2);
    WaitForLines(3);
    // A device that gains its driver is not updated in place: it is unplugged and plugged again,
    // this time as primary.
    EXPECT_EQ(fPublished.lines[1], "unplugged 1-2");
    EXPECT_EQ(fPublished.lines[2], "plugged 1-2 primary");
    EXPECT_EQ(fDevices->GetMixer(path, MixerValue::InputGain, value), R::kSuccess);
    // The USB device itself stays, so the line to expect is driver gone and not unplugged.
    fTestbed.Remove(control);
    WaitForLines(4);
    EXPECT_EQ(fPublished.lines[3], "driver gone 1-2");
    EXPECT_EQ(fDevices->GetMixer(path, MixerValue::InputGain, value), R::kNoDevice);
    EXPECT_EQ(fDevices->SampleRate(path), 0u);
}

TEST_F(HostDevicesTest, AControlDeviceNotYetAccessibleIsOpenedOnceItsNodeChanges) {
    Start();
    ASSERT_TRUE(fCards.AddCantorCard(0));
    // 1000 is far above the number of attempts, so the opens succeed only once the test resets the
    // field.
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::refuseOpens, 1000));
    auto path = PlugCantor(0);
    // Nothing is published while the card cannot be opened; a retry is due.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A pending deadline is the sign that the first open was tried and refused, as there is no
    // published line to wait for.
    while (!fDevices->NextDeadline() && std::chrono::steady_clock::now() < until) {
        pollfd descriptor{fDevices->Descriptors()[0], POLLIN, 0};
        poll(&descriptor, 1, 200);
        fDevices->Handle(HostDevices::Clock::now());
    }
    ASSERT_TRUE(fDevices->NextDeadline());
    EXPECT_TRUE(fPublished.lines.empty());
    // udev applies the permissions: the node changes, the open succeeds at once.
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::refuseOpens, 0));
    ASSERT_EQ(chmod("/dev/snd/controlC0", 0660), 0);
    WaitForLines(1);
    EXPECT_EQ(fPublished.lines[0], "plugged 1-2 primary");
    // A successful open cancels the pending retry, and refusals that were overcome leave no log
    // line.
    EXPECT_FALSE(fDevices->NextDeadline());
    EXPECT_TRUE(fLog.empty()) << fLog.front();
}

TEST_F(HostDevicesTest, AControlDeviceThatStaysInaccessibleIsTriedABoundedNumberOfTimes) {
    Start();
    ASSERT_TRUE(fCards.AddCantorCard(0));
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::refuseOpens, 1000));
    PlugCantor(0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fDevices->NextDeadline() && std::chrono::steady_clock::now() < until) {
        pollfd descriptor{fDevices->Descriptors()[0], POLLIN, 0};
        poll(&descriptor, 1, 200);
        fDevices->Handle(HostDevices::Clock::now());
    }
    // Each retry when it is due, without waiting for it: the clock is ours.
    auto now = HostDevices::Clock::now();
    int retries = 0;
    while (auto due = fDevices->NextDeadline()) {
        // Handle takes the time as an argument, so each retry is run by passing its own deadline
        // as now. A deadline that did not move forward could keep the loop going forever, which
        // this check and the count below prevent.
        ASSERT_GT(*due, now);
        now = *due;
        fDevices->Handle(now);
        ASSERT_LT(++retries, 100);
    }
    // The first of the 12 attempts was made in the loop above, before a deadline existed, which
    // leaves 11 retries.
    EXPECT_EQ(retries, static_cast<int>(CardOpenRetry::kMaxAttempts) - 1);
    auto card = TestCard::LoadCard(fCards.CardPath(0));
    // Each refused open lowers the field by one, so 1000 - 12 = 988 shows that the card was opened
    // no more often than the retries account for.
    EXPECT_EQ(card->refuseOpens, 1000 - static_cast<int>(CardOpenRetry::kMaxAttempts));
    ASSERT_EQ(fPublished.lines, std::vector<std::string>{"plugged 1-2"});
    ASSERT_EQ(fLog.size(), 1u);
    EXPECT_EQ(fLog[0], "card cantortest0 of USB device 1-2: its control device cannot be opened (Permission denied, 12 "
                       "attempts); it is published without its driver");
}

TEST_F(HostDevicesTest, AResetPublishesTheDeviceAnewAsTheKernelProbedIt) {
    Start();
    auto path = PlugCantor(-1);
    WaitForLines(1);
    ASSERT_TRUE(fCards.AddCantorCard(1));
    std::atomic<int> resets{0};
    // The kernel binds its USB audio driver during the reset.
    fTestbed.HandleResets("/dev/bus/usb/001/005", [&] {
        // The first reset brings the card and succeeds; a later one returns ENODEV as if the
        // device had gone.
        if (++resets == 1) fTestbed.AddCard(path, 1);
        return resets == 1 ? 0 : ENODEV;
    });
    EXPECT_EQ(fDevices->Reset(path), R::kSuccess);
    EXPECT_EQ(resets, 1);
    // Reset has published the changes by the time it returns, so no WaitForLines is needed here.
    ASSERT_GE(fPublished.lines.size(), 3u);
    EXPECT_EQ(fPublished.lines[1], "unplugged 1-2");
    EXPECT_EQ(fPublished.lines[2], "plugged 1-2 primary");
    EXPECT_EQ(fLog.at(0), "USB device 1-2: reset through /dev/bus/usb/001/005");
    // The card's own add event changes nothing more.
    TestUsbDevice marker;
    marker.sysname = "9-9";
    marker.devnum = "99";
    PlugCantor(-1, marker);
    WaitForLines(4);
    EXPECT_EQ(fPublished.lines.back(), "plugged 9-9");
    EXPECT_EQ(fPublished.lines.size(), 4u);
    // A reset that fails (the device went meanwhile) publishes nothing anew.
    EXPECT_EQ(fDevices->Reset(path), R::kNoDevice);
    EXPECT_EQ(fLog.at(1), "USB device 1-2: reset through /dev/bus/usb/001/005 failed: No such device");
    EXPECT_EQ(fPublished.lines.size(), 4u);
    EXPECT_EQ(fDevices->Reset("/sys/devices/nothing"), R::kNoDevice);
}

TEST_F(HostDevicesTest, TwoCantorsEachHaveTheirOwnCard) {
    Start();
    TestUsbDevice second;
    second.sysname = "1-3";
    second.devpath = "3";
    second.devnum = "6";
    second.serial = "CS0002";
    auto first = PlugCantor(0);
    auto other = PlugCantor(1, second);
    WaitForLines(2);
    EXPECT_EQ(fDevices->SetMixer(first, MixerValue::InputGain, 10), R::kSuccess);
    EXPECT_EQ(fDevices->SetMixer(other, MixerValue::InputGain, 20), R::kSuccess);
    EXPECT_EQ(Raw(0, "Mic Capture Volume"), 10);
    EXPECT_EQ(Raw(1, "Mic Capture Volume"), 20);
}

TEST_F(HostDevicesTest, ATriedOutDeviceIsPublishedWithTheCantorsIdentityAndItsOwnControls) {
    Start(std::pair<std::uint16_t, std::uint16_t>{0x0d8c, 0x0014});
    // Raw 0 to 37 covers -37 to 0 dB in 1 dB steps, so the -160 sixteenths set below, or -10 dB,
    // give raw 27.
    ASSERT_TRUE(fCards.AddCard(0, {TestCard::DbControl("Headset Playback Volume", 0, 37, -3700, 100)}));
    TestUsbDevice headset;
    headset.vendor = "0d8c";
    headset.product = "0014";
    auto path = PlugCantor(-1, headset);
    // The card is added after the bind, yet no event is handled before WaitForLines, so the device
    // is published once, already with its driver.
    fTestbed.AddCard(path, 0);
    TestUsbDevice unknown;
    unknown.sysname = "1-4";
    unknown.vendor = "046d";
    unknown.product = "0a44";
    unknown.devnum = "7";
    PlugCantor(-1, unknown);
    WaitForLines(1);
    EXPECT_EQ(fPublished.lines, std::vector<std::string>{"plugged 1-2 primary"});
    EXPECT_EQ(fPublished.plugged[0].info.vendor, kCantorVendor);
    EXPECT_EQ(fPublished.plugged[0].info.product, kCantorProduct);
    EXPECT_EQ(fPublished.plugged[0].tableName, "USB headset");
    EXPECT_EQ(fDevices->SetMixer(path, MixerValue::OutputVolume, -160), R::kSuccess);
    EXPECT_EQ(Raw(0, "Headset Playback Volume"), 27);
    // The headset's section names no input-gain, so the answer is kUnsupported; kNoDevice is for a
    // device without a card.
    EXPECT_EQ(fDevices->SetMixer(path, MixerValue::InputGain, 0), R::kUnsupported);
}

TEST(CardNameTemplate, HoldsTheCardsNumberOnce) {
    // A template must hold exactly one %d and no other percent sign: a second %d or a stray % at
    // the end is refused, as is a template with none.
    EXPECT_EQ(CheckCardNameTemplate("hw:%d"), "");
    EXPECT_EQ(CheckCardNameTemplate("cantortest%d"), "");
    EXPECT_NE(CheckCardNameTemplate("hw:0"), "");
    EXPECT_NE(CheckCardNameTemplate("hw:%s"), "");
    EXPECT_NE(CheckCardNameTemplate("%d:%d"), "");
    EXPECT_NE(CheckCardNameTemplate("hw:%d%"), "");
    EXPECT_EQ(CardName("hw:%d", 3), "hw:3");
}
