// The daemon survives what clients do to it: garbage, clients that vanish
// mid-call or die with connections open, many clients at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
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

TEST_F(RobustnessTest, OneConnectionSharedByThreads) {
    emulator.Plug();
    TestClient shared(emulator.SocketPath());
    auto c = shared.Connect(shared.UserClientOf());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread asks for a different property; replies must not cross.
                std::uint32_t id = t % 2 ? 1 : 1005;
                auto reply = shared.Connection().Call(CE::CallMethodRequest{c, 2, 64, {id}, {}, 1, 0, "test"});
                if (!reply || reply->scalarOutputs != std::vector<std::uint64_t>{id == 1 ? 0x0102u : 0u}) ++wrong;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(RobustnessTest, CallLogAlwaysFitsOneReply) {
    auto id = emulator.Plug();
    TestClient client(emulator.SocketPath());
    auto c = client.Connect(client.UserClientOf());
    std::vector<std::uint8_t> big(4096, 0x5A);
    for (int i = 0; i < 1200; ++i) client.Method(c, 1002, {}, 64, big);  // ~10 MB of log text
    auto lines = emulator.Calls(id);
    EXPECT_LT(lines.size(), 1202u);  // the oldest lines were dropped
    EXPECT_GT(lines.size(), 500u);
    EXPECT_NE(lines.back().find("method=SetPreferenceData"), std::string::npos);
}

// A port is the client's end of an unnamed socket pair: anything else
// handed over as one (which would have the emulator write its signals, as
// whoever runs it, into a pipe, a file or someone's named socket) is refused.
TEST_F(RobustnessTest, OnlyUnnamedSocketPairsAreTakenAsPorts) {
    TestClient client(emulator.SocketPath());
    const std::string listening = emulator.Folder() + "/listener.sock";
    int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", listening.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    // One end of a local socket pair of the type, the other closed.
    auto pairEnd = [](int type) {
        int pair[2];
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        close(pair[0]);
        return pair[1];
    };
    const struct {
        const char *what;
        std::function<int()> make;  // answers the descriptor to hand over
        bool taken;
    } cases[] = {
        {"a packet-socket pair", [&] { return pairEnd(SOCK_SEQPACKET); }, true},
        {"a datagram-socket pair", [&] { return pairEnd(SOCK_DGRAM); }, true},
        {"a stream-socket pair", [&] { return pairEnd(SOCK_STREAM); }, false},
        {"a pipe", [] {
             int pipe[2];
             if (pipe2(pipe, O_CLOEXEC) != 0) return -1;
             close(pipe[0]);
             return pipe[1];
         }, false},
        {"a datagram socket connected to a named one (as to the system log)", [&] {
             int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             // Unconnected, it would be turned away for another reason.
             if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                 close(s);
                 return -1;
             }
             return s;
         }, false},
    };
    for (const auto &each : cases) {
        int fd = each.make();
        ASSERT_GE(fd, 0) << each.what;
        auto reply = client.Call(CE::RegisterPortRequest{}, fd);
        close(fd);
        EXPECT_EQ(reply.result == 0, each.taken) << each.what << ": result " << reply.result;
    }
    close(listener);
}
