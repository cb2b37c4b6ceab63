// The daemon survives what clients do to it: garbage, clients that vanish
// mid-call or die with connections open, many clients at once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "EmulatorFixture.h"
#include "EmulatorTestClient.h"

using namespace CantorTest;

namespace {

class RobustnessTest : public ::testing::Test {
protected:
    EmulatorFixture emulator;

    // Sends raw bytes on a fresh socket and closes it.
    void SendRaw(const std::vector<std::uint8_t> &bytes) {
        int s = CE::ConnectUnixSocket(emulator.SocketPath());
        ASSERT_GE(s, 0);
        if (!bytes.empty()) {
            ASSERT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        }
        shutdown(s, SHUT_WR);
        char buf[64];
        while (read(s, buf, sizeof buf) > 0) {
        }
        close(s);
    }
};

}  // namespace

TEST_F(RobustnessTest, GarbageAndHalfFramesCloseOnlyThatSocket) {
    TestClient steady(emulator.SocketPath());
    SendRaw({});
    SendRaw({0xFF, 0xFF, 0xFF, 0xFF});              // frame over the limit
    SendRaw({5, 0, 0, 0, 0x63, 1, 2, 3, 4});         // unknown op
    SendRaw({100, 0, 0, 0, 1, 2});                   // client vanishes mid-frame
    SendRaw({2, 0, 0, 0, static_cast<std::uint8_t>(CE::Op::GetProperty), 9});  // truncated fields
    auto request = CE::EncodeRequest(CE::Request{CE::MatchServicesRequest{"IOUSBDevice"}});
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(request.size()), 0, 0, 0};
    frame.insert(frame.end(), request.begin(), request.end());
    SendRaw(frame);  // a whole request whose reply nobody reads
    emulator.Plug();
    EXPECT_EQ(steady.Match("IOUSBDevice").size(), 1u);
}

TEST_F(RobustnessTest, DeadProcessIsCleanedUp) {
    auto id = emulator.Plug();
    auto usb = TestClient(emulator.SocketPath()).Match("IOUSBDevice").at(0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A process that connects, opens everything and dies without closing.
        TestClient dying(emulator.SocketPath());
        auto c = dying.Connect(dying.UserClientOf());
        auto port = dying.MakePort();
        TestMapping queue;
        dying.Map(c, &port, queue);
        dying.Call(CE::DeviceOpenRequest{usb});
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(EmulatorFixture::WaitFor(
        [&] { return emulator.Check({"state", std::to_string(id)}).find("connections=0 open=no") != std::string::npos; }));
    auto closes = emulator.Calls(id, "service-close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_NE(closes[0].find("reason=client-gone pid=" + std::to_string(child)), std::string::npos) << closes[0];
    EXPECT_NE(emulator.Calls(id, "queue-entry").at(0).find("reason=client-gone queued=yes"), std::string::npos);
    TestClient next(emulator.SocketPath());
    EXPECT_EQ(next.Call(CE::DeviceOpenRequest{usb}).result, 0);
}

TEST_F(RobustnessTest, ManyClientsAtOnce) {
    auto id = emulator.Plug();
    constexpr int kThreads = 8, kRounds = 100;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            try {
                TestClient client(emulator.SocketPath());
                for (int i = 0; i < kRounds; ++i) {
                    auto c = client.Connect(client.UserClientOf());
                    if (client.Method(c, 3, {1002, static_cast<std::uint64_t>(t)}).result != 0) ++failures;
                    if (client.Property(c, 1005) != 0) ++failures;
                    client.Call(CE::ServiceCloseRequest{c});
                }
            } catch (...) {
                ++failures;
            }
        });
    // Plug and unplug other devices meanwhile.
    for (int i = 0; i < 50; ++i) emulator.Unplug(emulator.Plug({.driver = "none"}));
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(emulator.Calls(id, "call").size(), static_cast<std::size_t>(kThreads * kRounds * 3));
    EXPECT_NE(emulator.Check({"state", std::to_string(id)}).find("connections=0"), std::string::npos);
}
