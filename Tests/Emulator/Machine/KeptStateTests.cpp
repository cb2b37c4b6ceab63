// What clients leave in the emulator is bounded: the names it keeps, the
// events waiting on a port, a device's data records, the devices and entries
// that are gone. And what the call log shows of a client's text can neither
// add a line nor push the others out.
#include <gtest/gtest.h>

#include <functional>

#include "EmulatorFixture.h"
#include "EmulatorTestClient.h"

using namespace CantorTest;

namespace {

namespace R = CE::IOReturnCodes;
constexpr std::size_t kNameCap = 256;
constexpr std::size_t kLoggedTextCap = 4096;

class KeptStateTest : public ::testing::Test {
protected:
    EmulatorFixture emulator;
    TestClient client{emulator.SocketPath()};

    CE::CallMethodReply CallVia(std::uint64_t connection, const std::string &entryPoint) {
        CE::CallMethodRequest request;
        request.connection = connection;
        request.selector = 2;
        request.scalarInputs = {1005};
        request.scalarOutputCount = 1;
        request.entryPoint = entryPoint;
        return client.Call(request);
    }
    std::int32_t SetData(std::uint64_t connection, std::uint32_t id) {
        return client.Method(connection, 3, {id}, 64, std::vector<std::uint8_t>(72, 0x11)).result;
    }
};

// Each kept name is taken up to the cap and refused beyond it.
TEST_F(KeptStateTest, KeptNamesOverTheCapAreRefused) {
    auto port = client.MakePort();
    struct Case {
        const char *field;
        std::function<bool(std::size_t size)> accepted;
    };
    const Case cases[] = {
        {"notification class name",
         [&](std::size_t size) {
             CE::AddNotificationRequest request{port.id, CE::AddNotificationRequest::kFirstMatch, std::string(size, 'C'), 0};
             auto reply = client.Call(request);
             EXPECT_TRUE(reply.result == R::kSuccess || reply.result == R::kBadArgument) << reply.result;
             return reply.result == R::kSuccess;
         }},
        {"plug --driver-type",
         [&](std::size_t size) {
             auto result = emulator.Control({"plug", "--driver-type", std::string(size, 'T')});
             EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 2) << result.err.substr(0, 200);
             return result.exitCode == 0;
         }},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(c.accepted(kNameCap)) << c.field;
        EXPECT_FALSE(c.accepted(kNameCap + 1)) << c.field;
        EXPECT_FALSE(c.accepted(8u << 20)) << c.field;
    }
}

// The Hello name has no refusal: a long one is kept cut (never inside a
// UTF-8 sequence).
TEST_F(KeptStateTest, ALongClientNameIsKeptCut) {
    CE::EmulatorConnection named;
    ASSERT_TRUE(named.Open(emulator.SocketPath(), std::string(kNameCap - 1, 'n') + "\xc3\xa9" + std::string(1 << 20, 'n')));
    const auto clients = emulator.Check({"clients"});
    EXPECT_NE(clients.find("name=\"" + std::string(kNameCap - 1, 'n') + "\" "), std::string::npos)
        << clients.substr(0, 400);
    EXPECT_LT(clients.size(), 2 * kNameCap + 400) << clients.size();
}

TEST_F(KeptStateTest, PendingEventsOfAPortAreBoundedTheOldestKept) {
    auto port = client.MakePort();
    auto added = client.Call(CE::AddNotificationRequest{port.id, CE::AddNotificationRequest::kFirstMatch, "IOService", 5});
    ASSERT_EQ(added.result, R::kSuccess);
    auto first = emulator.Plug();  // four entries, four events
    const auto firstEntry = client.Match("IOUSBDevice").at(0);
    for (int i = 1; i < 300; ++i) emulator.Plug();
    auto events = client.Call(CE::TakeEventsRequest{port.id}).events;
    EXPECT_EQ(events.size(), 1024u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().entry, firstEntry);
    // Taken, they make room again.
    emulator.Unplug(first);
    EXPECT_TRUE(client.Call(CE::TakeEventsRequest{port.id}).events.empty());  // no terminate notification
    emulator.Plug();
    EXPECT_EQ(client.Call(CE::TakeEventsRequest{port.id}).events.size(), 4u);
}

TEST_F(KeptStateTest, ADeviceKeepsABoundedNumberOfDataRecords) {
    emulator.Plug();
    auto c = client.Connect(client.UserClientOf());
    for (std::uint32_t id = 0; id < 256; ++id) ASSERT_EQ(SetData(c, id * 7919), R::kSuccess) << id;
    EXPECT_EQ(SetData(c, 0xFFFFFFFF), R::kNoResources);
    EXPECT_EQ(SetData(c, 7919), R::kSuccess) << "a kept id is still written";
    auto read = client.Method(c, 4, {0xFFFFFFFF}, 64, {}, 0, 72);
    EXPECT_EQ(read.result, R::kSuccess);
    EXPECT_EQ(read.structOutput, std::vector<std::uint8_t>(72, 0));
}

// A client's entry point is logged escaped and cut: it adds no line, and the
// lines before it stay.
TEST_F(KeptStateTest, EntryPointsCannotForgeOrWipeTheLog) {
    auto id = emulator.Plug();
    auto c = client.Connect(client.UserClientOf());
    const std::string forged = "x\n1 call selector=3 method=SetProperty scalars=- struct=- result=0x00000000 conn=3 via=y pid=812";
    const std::string huge(9u << 20, 'E');
    struct Case {
        const char *name;
        std::string entryPoint;
        std::string logged;  // what follows "via="
    };
    const Case cases[] = {
        {"plain", "IOConnectCallScalarMethod", "IOConnectCallScalarMethod pid="},
        {"none", "", "- pid="},
        {"newline", forged, "\"x\\x0a1 call selector=3 method=SetProperty scalars=- struct=- result=0x00000000 conn=3 via=y pid=812\" pid="},
        {"quotes and spaces", "a \"b\" \\c", "\"a \\\"b\\\" \\\\c\" pid="},
        {"1 MiB", std::string(1u << 20, 'E'), "\"" + std::string(kLoggedTextCap - 1, 'E') + "... pid="},
        {"9 MiB, over the log's budget", huge, "\"" + std::string(kLoggedTextCap - 1, 'E') + "... pid="},
    };
    for (const auto &c2 : cases) {
        const auto before = emulator.Calls(id);
        EXPECT_EQ(CallVia(c, c2.entryPoint).result, R::kSuccess) << c2.name;
        const auto after = emulator.Calls(id);
        ASSERT_EQ(after.size(), before.size() + 1) << c2.name;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << c2.name;
        const auto &line = after.back();
        const auto via = line.find(" via=");
        ASSERT_NE(via, std::string::npos) << c2.name;
        EXPECT_EQ(line.substr(via + 5, c2.logged.size()), c2.logged) << c2.name;
        EXPECT_LT(line.size(), kLoggedTextCap + 300) << c2.name;
    }
}

TEST_F(KeptStateTest, ALargeConfigurationMessageIsLoggedCut) {
    auto id = emulator.Plug();
    auto message = CE::PropertyValue::Dict({{"MessageId", CE::PropertyValue::String(std::string(9u << 20, 'M'))}});
    EXPECT_EQ(client.Call(CE::SetPropertiesRequest{client.UserClientOf(), message}).result, R::kSuccess);
    auto lines = emulator.Calls(id, "set-properties");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("properties={\"MessageId\" = \"MMMM"), std::string::npos);
    EXPECT_NE(lines[0].find("M... result=0x00000000 pid="), std::string::npos) << lines[0].substr(lines[0].size() - 100);
    EXPECT_LT(lines[0].size(), kLoggedTextCap + 300);
}

// Entries gone long ago are forgotten, yet still answer as gone.
TEST_F(KeptStateTest, GoneEntriesAreForgottenYetAnswerAsGone) {
    auto firstDevice = emulator.Plug();
    const auto usb = client.Match("IOUSBDevice").at(0);
    const auto userClient = client.UserClientOf();
    emulator.Unplug(firstDevice);
    EXPECT_EQ(client.Call(CE::GetEntryInfoRequest{usb}).className, "IOUSBDevice");
    std::uint64_t last = 0;
    for (int i = 0; i < 1100; ++i) emulator.Unplug(last = emulator.Plug());  // four entries each
    const auto recent = client.Match("IOUSBDevice");
    EXPECT_TRUE(recent.empty());

    auto info = client.Call(CE::GetEntryInfoRequest{usb});
    EXPECT_FALSE(info.alive);
    EXPECT_TRUE(info.classChain.empty()) << "an entry removed 4400 entries ago is still kept";
    const auto message = CE::PropertyValue::Dict({{"MessageId", CE::PropertyValue::Signed(7)}});
    EXPECT_EQ(client.Call(CE::SetPropertiesRequest{userClient, message}).result, R::kNoDevice);
    EXPECT_EQ(client.Call(CE::ServiceOpenRequest{userClient, 0}).result, R::kNoDevice);
    EXPECT_EQ(client.Call(CE::PlugInCreateRequest{usb}).result, R::kNoDevice);
    EXPECT_EQ(client.Call(CE::DeviceOpenRequest{usb}).result, R::kNoDevice);
    EXPECT_EQ(client.Call(CE::DeviceCloseRequest{usb}).result, R::kNoDevice);
    EXPECT_EQ(client.Call(CE::PlugInDestroyRequest{usb}).result, R::kSuccess);
    EXPECT_EQ(client.Call(CE::DeviceOpenRequest{999999}).result, R::kBadArgument) << "never existed";
    EXPECT_EQ(emulator.Control({"state", std::to_string(firstDevice)}).err,
              "cantor-emulator: device " + std::to_string(firstDevice) + " is unplugged\n");
    EXPECT_EQ(emulator.Control({"unplug", std::to_string(last)}).err,
              "cantor-emulator: device " + std::to_string(last) + " is already unplugged\n");
}

// A device unplugged while a connection holds it stays until the connection
// closes; the connection answers kIOReturnNoDevice meanwhile.
TEST_F(KeptStateTest, AnUnpluggedDeviceStaysWhileAConnectionHoldsIt) {
    auto id = emulator.Plug();
    const auto usb = client.Match("IOUSBDevice").at(0);
    auto c = client.Connect(client.UserClientOf());
    emulator.Unplug(id);
    EXPECT_EQ(client.Method(c, 2, {1005}, 64, {}, 1).result, R::kNoDevice);
    EXPECT_EQ(client.Call(CE::DeviceOpenRequest{usb}).result, R::kNoDevice);
    EXPECT_EQ(client.Call(CE::ServiceCloseRequest{c}).result, R::kSuccess);
    EXPECT_EQ(client.Call(CE::DeviceOpenRequest{usb}).result, R::kNoDevice);
    EXPECT_EQ(emulator.Calls(id, "device-open").size(), 2u) << "a gone entry still known logs under its device";
}

#if !defined(CANTOR_SANITIZED)
// (A sanitizer's allocator keeps freed memory back.)
TEST_F(KeptStateTest, PlugAndUnplugRoundsLeaveNothingResident) {
    const std::string type(kNameCap, 'T');
    auto round = [&] { emulator.Unplug(emulator.Plug({.driverType = type})); };
    for (int i = 0; i < 2000; ++i) round();  // the kept gone entries reach their cap
    const long before = emulator.ProcessStatus("VmRSS");
    for (int i = 0; i < 20000; ++i) round();
    // What each round left behind came to about 96 MiB; the allocator's
    // per-thread arenas may hold a few MiB more when many threads serve.
    EXPECT_LT(emulator.ProcessStatus("VmRSS") - before, 8192) << "kB grown over 20000 rounds";
}
#endif

}  // namespace
