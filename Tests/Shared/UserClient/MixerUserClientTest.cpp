// The mixer user client: the whole record, the two general structured
// calls, and the settings it is bound to driving the real driver.
#include "DriverLinkTestSupport.h"
#include "VeltoUsbCantorPreferences.h"
#include "VeltoUsbCantorUserClient.h"

using namespace DriverLinkTest;

namespace {

// Drives a mixer client over an emulated device and compares what it sends and receives with the
// device's mixer state and the call log. The client is built on a read-only settings object and
// starts unconnected; a test that needs the driver calls ConnectNow first. Data passes as one
// record of three 16-bit values, through the general structured calls, or one value at a time
// through the settings object.
class BUILD_SUITE(MixerUserClient) : public DriverLink {
protected:
    void SetUp() override {
        fDevice = emulator.Plug();
        preferences = NSRef<VeltoUsbCantorPreferences>(NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true));
        ASSERT_TRUE(preferences);
        client = NSRef<VeltoUsbCantorUserClient>(NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(preferences.get()));
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        // The result is not checked, since some tests never connect.
        if (client) client->Disconnect();
    }
    void ConnectNow() { ASSERT_EQ(client->Connect("VeltoUsbCantorUserClientDevice", nullptr), kIOReturnSuccess); }

    std::uint64_t fDevice = 0;
    NSRef<VeltoUsbCantorPreferences> preferences;
    NSRef<VeltoUsbCantorUserClient> client;
};

TEST(BUILD_SUITE(MixerUserClientCreation), NeedsASettingsObjectAndHoldsOneReferenceToIt) {
    EXPECT_EQ(NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(nullptr), nullptr);
    auto *preferences = NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true);
    long before = preferences->retainCount();
    auto *client = NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(preferences);
    ASSERT_NE(client, nullptr);
    // The client retains the settings, so the creator still owes its own release at the end.
    EXPECT_EQ(preferences->retainCount(), before + 1);
    EXPECT_EQ(client->GetPreferences(), preferences);
    client->release();
    EXPECT_EQ(preferences->retainCount(), before);
    preferences->release();
}

TEST_F(BUILD_SUITE(MixerUserClient), WithoutConnectionTheRecordIsLeftAsItWas) {
    PreferenceData record = {{1, 2, 3}};
    EXPECT_EQ(client->GetPreferenceData(&record), kIOReturnOffline);
    EXPECT_EQ(record.volume[2], 3);
    EXPECT_EQ(client->SetPreferenceData(&record), kIOReturnOffline);
    UInt32 size = 6;
    // 6 is the size of the record, three 16-bit values.
    EXPECT_EQ(client->GetData(1001, &record, &size, 0, 0, 0, 0, 0), kIOReturnOffline);
    EXPECT_EQ(client->SetData(1002, &record, 6), kIOReturnOffline);
}

TEST_F(BUILD_SUITE(MixerUserClient), WholeRecordGoesBothWays) {
    ConnectNow();
    PreferenceData out = {{-1, 300, -656}};
    ASSERT_EQ(client->SetPreferenceData(&out), kIOReturnSuccess);
    auto mixer = emulator.GetMixer(fDevice);
    EXPECT_EQ(mixer.inputGain, -1);
    EXPECT_EQ(mixer.outputVolume, 300);
    EXPECT_EQ(mixer.monitorMix, -656);
    // The device is changed behind the client's back, so the values read next cannot come from a
    // copy of the record sent above.
    emulator.Set(fDevice, {"input-gain=12", "output-volume=-7", "monitor-mix=0"});
    PreferenceData in = {};
    ASSERT_EQ(client->GetPreferenceData(&in), kIOReturnSuccess);
    EXPECT_EQ(in.volume[0], 12);
    EXPECT_EQ(in.volume[1], -7);
    EXPECT_EQ(in.volume[2], 0);
    auto set = CallsOf(emulator, fDevice, 1002);
    ASSERT_EQ(set.size(), 1u);
    // The log shows the bytes in memory order: -1 is ffff, 300 is 0x012C and so 2c01, -656 is
    // 0xFD70 and so 70fd.
    EXPECT_TRUE(Contains(set[0], "struct=ffff2c0170fd")) << set[0];
}

TEST_F(BUILD_SUITE(MixerUserClient), GeneralStructuredCallsCheckTheirArgumentsAndReportTheSize) {
    ConnectNow();
    UInt8 buffer[8] = {};
    UInt32 size = sizeof buffer;
    EXPECT_EQ(client->GetData(1001, buffer, nullptr, 0, 0, 0, 0, 0), kIOReturnBadArgument);
    // The call has room for four scalars, so a count of 5 is refused.
    EXPECT_EQ(client->GetData(1001, buffer, &size, 5, 0, 0, 0, 0), kIOReturnBadArgument);
    ASSERT_EQ(client->GetData(1001, buffer, &size, 0, 0, 0, 0, 0), kIOReturnSuccess);
    EXPECT_EQ(size, 6u) << "capacity 8, the driver returned 6";
    auto reads = CallsOf(emulator, fDevice, 1001);
    ASSERT_FALSE(reads.empty());
    EXPECT_TRUE(Contains(reads.back(), "scalars=-")) << "a count of 0 sends no scalars: " << reads.back();

    UcMsgData record{};
    record.value = 42;
    // The size is both capacity and result, and the call above left 6 in it.
    size = sizeof record;
    ASSERT_EQ(client->GetData(4, &record, &size, 2, 9, 0xFFFFFFFF, 0, 0), kIOReturnSuccess);
    auto last = CallsOf(emulator, fDevice, 4).back();
    // A count of 2 sends the first two of the four scalars; the space at the end of the pattern
    // makes sure no third one follows.
    EXPECT_TRUE(Contains(last, "scalars=" + Scalar(9) + "," + Scalar(0xFFFFFFFF) + " ")) << last;

    const PreferenceData values = {{4, 5, 6}};
    EXPECT_EQ(client->SetData(1002, &values, sizeof values), kIOReturnSuccess);
    EXPECT_EQ(emulator.GetMixer(fDevice).outputVolume, 5);
    // The client passes the length of 4 on instead of checking it against the 6 bytes of the
    // record.
    EXPECT_EQ(client->SetData(1002, &values, 4), kIOReturnBadArgument) << "the driver's own answer";
}

TEST_F(BUILD_SUITE(MixerUserClient), ReadOnlySettingsPushTheirValuesIntoTheDevice) {
    ConnectNow();
    EXPECT_TRUE(preferences->SetPreferences(client.get()));
    auto mixer = emulator.GetMixer(fDevice);
    EXPECT_EQ(mixer.inputGain, 16);
    EXPECT_EQ(mixer.outputVolume, 0);
    EXPECT_EQ(mixer.monitorMix, -656);
    // One value at a time, sign-extended, through the settings.
    preferences->SetVolume(client.get(), 1, -32);
    EXPECT_EQ(emulator.GetMixer(fDevice).outputVolume, -32);
    // Index 1 goes out as property 1003, and -32 as 0xFFFFFFE0; without sign extension the 16-bit
    // value would arrive as 0x0000FFE0.
    EXPECT_TRUE(Contains(CallsOf(emulator, fDevice, 3).back(), "scalars=" + Scalar(1003) + "," + Scalar(0xFFFFFFE0)));
    emulator.Set(fDevice, {"input-gain=-3"});
    EXPECT_TRUE(preferences->GetPreferences(client.get()));
    EXPECT_EQ(preferences->GetVolume(0), -3);
}

}  // namespace
