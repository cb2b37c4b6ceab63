// What a machine's own parts may do to the kernel they share: a device
// source publishes more USB properties and binds or unbinds the driver of a
// device; a driver decides who may use a device's mixer and resets a device
// instead of the kernel publishing it again.
#include <gtest/gtest.h>

#include "EmulatedDevices.h"
#include "EmulatorProtocol.h"
#include "Machine.h"

using namespace CantorEmulator;
namespace R = IOReturnCodes;

namespace {

// The simulated driver, with a say on who may use a device and on resets.
class RuledDriver : public SimulatedDriver {
public:
    std::optional<bool> mayUse;
    bool resets = false;
    std::vector<std::uint64_t> reset;
    std::optional<bool> MayUse(std::uint64_t, const Peer &) override { return mayUse; }
    bool ReEnumerate(std::uint64_t device) override {
        if (resets) reset.push_back(device);
        return resets;
    }
};

class MachinePartsTest : public ::testing::Test {
protected:
    RuledDriver driver;
    Machine machine{driver};
    std::uint64_t root = 0;

    void SetUp() override {
        std::string refusal;
        root = machine.BeginSession({1, 0, {0}}, refusal);
        ASSERT_NE(root, 0u) << refusal;
    }
    void TearDown() override { machine.EndSession(root); }

    template <class Req>
    typename Req::Reply Ask(const Req &request) {
        Request any = request;
        std::vector<std::uint8_t> frame;
        int fd = -1;
        machine.Handle(root, any, -1, &fd, frame);
        typename Req::Reply reply{};
        EXPECT_TRUE(DecodeReply(frame.data() + 4, frame.size() - 4, reply));
        return reply;
    }
    std::uint64_t UserClient() {
        auto found = Ask(MatchServicesRequest{"VeltoUsbCantorUserClientDevice"}).entries;
        return found.empty() ? 0 : found[0];
    }
};

TEST_F(MachinePartsTest, ASourceAddsUsbPropertiesAndBindsAndUnbindsTheDriver) {
    DeviceSetup setup;
    setup.usbProperties = {{"USB Serial Number", PropertyValue::String("C0FFEE")}};
    const auto id = machine.Plug(setup);
    const auto usb = Ask(MatchServicesRequest{"IOUSBDevice"}).entries.at(0);
    EXPECT_EQ(Ask(GetPropertyRequest{usb, "USB Serial Number"}).value.text, "C0FFEE");
    const auto connection = Ask(ServiceOpenRequest{UserClient(), 0}).connection;
    ASSERT_NE(connection, 0u);

    ASSERT_TRUE(machine.SetDriver(id, std::nullopt));  // the card went
    EXPECT_EQ(UserClient(), 0u);
    EXPECT_EQ(Ask(MatchServicesRequest{"IOUSBDevice"}).entries, std::vector<std::uint64_t>{usb}) << "the USB device stays";
    EXPECT_EQ(machine.Status(id)->connections, 0u) << "its connection ended";
    ASSERT_TRUE(machine.SetDriver(id, std::string("Primary")));  // a card came
    EXPECT_NE(UserClient(), 0u);
    EXPECT_EQ(Ask(ServiceOpenRequest{UserClient(), 0}).result, R::kSuccess);
    EXPECT_FALSE(machine.SetDriver(99, std::nullopt));
}

TEST_F(MachinePartsTest, TheDriverDecidesWhoMayUseTheMixer) {
    machine.Plug({});
    driver.mayUse = false;
    EXPECT_EQ(Ask(ServiceOpenRequest{UserClient(), 0}).result, R::kNotPrivileged) << "even root, when the driver says no";
    driver.mayUse.reset();
    EXPECT_EQ(Ask(ServiceOpenRequest{UserClient(), 0}).result, R::kSuccess);
}

TEST_F(MachinePartsTest, ADriverThatResetsTheDeviceLeavesItsPublishingToTheSource) {
    const auto id = machine.Plug({});
    driver.resets = true;
    auto usb = Ask(MatchServicesRequest{"IOUSBDevice"}).entries.at(0);
    ASSERT_EQ(Ask(DeviceOpenRequest{usb}).result, R::kSuccess);
    EXPECT_EQ(Ask(DeviceReEnumerateRequest{usb, 0}).result, R::kSuccess);
    EXPECT_EQ(driver.reset, std::vector<std::uint64_t>{id});
    EXPECT_TRUE(Ask(MatchServicesRequest{"IOUSBDevice"}).entries.empty()) << "back only when its source publishes it";
}

}  // namespace
