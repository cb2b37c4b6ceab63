// The emulator is one service for every account of the machine: what one
// client holds is bounded, idle clients cost no thread each, what a client
// held goes the moment it leaves, and running out of descriptors turns
// newcomers away instead of stalling everyone. Figures are read from /proc.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "EmulatorFixture.h"
#include "EmulatorTestClient.h"

using namespace CantorTest;

namespace {

namespace R = CE::IOReturnCodes;
constexpr std::int32_t kNoResources = static_cast<std::int32_t>(0xE00002BE);

class ClientLimitsTest : public ::testing::Test {
protected:
    EmulatorFixture emulator;

    // A number field of /proc/PID/status ("Threads", "VmRSS" in kB).
    std::size_t Descriptors() {
        auto folder = "/proc/" + std::to_string(emulator.Pid()) + "/fd";
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
    }
    // Leaves the emulator room for a few more descriptors only, then connects
    // newcomers until one is turned away; answers the ones that were served.
    std::vector<int> FillDescriptorTable() {
        rlimit limit{};
        EXPECT_EQ(prlimit(emulator.Pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
        fDescriptorLimit = limit;
        limit.rlim_cur = Descriptors() + 4;
        EXPECT_EQ(prlimit(emulator.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
        std::vector<int> held;
        for (int i = 0; i < 16; ++i) {
            int s = Newcomer();
            if (s == kTurnedAway) {
                EXPECT_GT(held.size(), 0u);
                return held;
            }
            if (s < 0) break;
            held.push_back(s);
        }
        ADD_FAILURE() << "no newcomer was turned away";
        return held;
    }
    // The emulator's limit as it was before FillDescriptorTable.
    void RestoreDescriptorLimit() { EXPECT_EQ(prlimit(emulator.Pid(), RLIMIT_NOFILE, &fDescriptorLimit, nullptr), 0); }
    rlimit fDescriptorLimit{};
    // A new call socket that says Hello: the socket once the answer has been
    // read, kTurnedAway when the emulator refused it (closed unanswered, or
    // answered why and closed), -1 when it could not connect or got neither
    // (the poll is only a guard against a hang).
    static constexpr int kTurnedAway = -2;
    int Newcomer() {
        int s = CE::ConnectUnixSocket(emulator.SocketPath());
        EXPECT_GE(s, 0);
        if (s < 0) return -1;
        CE::WriteFrame(s, CE::EncodeRequest(CE::Request{CE::HelloRequest{}}));
        pollfd fd{s, POLLIN, 0};
        if (poll(&fd, 1, 10000) != 1) {
            ADD_FAILURE() << "a new call socket got neither an answer nor its end";
            close(s);
            return -1;
        }
        std::uint8_t byte;
        if (recv(s, &byte, 1, MSG_PEEK) != 1) {
            close(s);
            return kTurnedAway;
        }
        std::vector<std::uint8_t> frame;
        CE::HelloReply reply;
        EXPECT_TRUE(CE::ReadFrame(s, frame) && CE::DecodeReply(frame.data(), frame.size(), reply));
        if (!reply.refusal.empty()) {
            close(s);
            return kTurnedAway;
        }
        return s;
    }
    // Whether a new call socket gets its Hello answered.
    bool Answered() {
        int s = Newcomer();
        if (s >= 0) close(s);
        return s >= 0;
    }
    // As root: another account (nobody) reaches the socket and is served.
    void ExpectAnotherAccountServed() {
        if (geteuid() != 0) return;
        ASSERT_EQ(chmod(emulator.Folder().c_str(), 0711), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
            CE::EmulatorConnection connection;
            _exit(connection.Open(emulator.SocketPath()) ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
};

TEST_F(ClientLimitsTest, IdleClientsShareAFewThreads) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 48; ++i) clients.push_back(std::make_unique<TestClient>(emulator.SocketPath()));
    EXPECT_LE(emulator.ProcessStatus("Threads"), 16);
    EXPECT_EQ(clients.back()->Match("IOUSBDevice").size(), 0u);
}

// Clients that send request after request, three times as many as the
// emulator has threads (so each serving thread gets several), hold up no
// other client: one more gets its answers while none of the busy ones has
// come near its cap.
TEST_F(ClientLimitsTest, BusyClientsHoldUpNoOtherClient) {
    constexpr unsigned kBusy = 24;
    constexpr long kCap = 200000;  // requests per busy client
    std::vector<std::unique_ptr<TestClient>> busy;
    for (unsigned i = 0; i < kBusy; ++i) busy.push_back(std::make_unique<TestClient>(emulator.SocketPath()));
    std::atomic<bool> done{false};
    std::atomic<unsigned> capped{0};
    std::vector<std::thread> threads;
    for (auto &client : busy)
        threads.emplace_back([&, each = client.get()] {
            long sent = 0;
            while (!done && sent < kCap) {
                each->Match("IOUSBDevice");
                ++sent;
            }
            if (sent == kCap) ++capped;
        });
    TestClient other(emulator.SocketPath());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(other.Match("IOUSBDevice").size(), 0u);
    done = true;
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(capped, 0u) << "a client was answered only once busy clients had stopped";
}

TEST_F(ClientLimitsTest, WhatADepartedClientHeldIsClosedAtOnce) {
    const auto baseline = Descriptors();
    {
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < 40; ++i) {
            clients.push_back(std::make_unique<TestClient>(emulator.SocketPath()));
            clients.back()->MakePort();
        }
        EXPECT_GE(Descriptors(), baseline + 80);
    }
    // No newcomer arrives to trigger a clean-up.
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return Descriptors() <= baseline; }))
        << Descriptors() << " descriptors (was " << baseline << ")";
}

TEST_F(ClientLimitsTest, AnnouncedFrameLengthsReserveNoMemory) {
    const long before = emulator.ProcessStatus("VmRSS");
    std::vector<int> sockets;
    for (int i = 0; i < 40; ++i) {
        int s = CE::ConnectUnixSocket(emulator.SocketPath());
        ASSERT_GE(s, 0);
        // A frame of almost 16 MiB announced, one byte of it sent.
        const std::uint8_t start[5] = {0xF0, 0xFF, 0xFF, 0x00, 0x01};
        ASSERT_EQ(send(s, start, sizeof start, MSG_NOSIGNAL), 5);
        sockets.push_back(s);
    }
    // Every byte sent has been read by the emulator.
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] {
        for (int s : sockets) {
            int unread = 0;
            if (ioctl(s, SIOCOUTQ, &unread) != 0 || unread > 0) return false;
        }
        return true;
    }));
    EXPECT_EQ(TestClient(emulator.SocketPath()).Match("IOUSBDevice").size(), 0u);
    EXPECT_LT(emulator.ProcessStatus("VmRSS") - before, 32 * 1024) << "kB grown for 40 frames of one byte each";
    for (int s : sockets) close(s);
}

TEST_F(ClientLimitsTest, OneAccountsPartialFramesAreBoundedOtherAccountsStillServed) {
    const long before = emulator.ProcessStatus("VmRSS");
    // Every call socket the account may have announces a frame of almost
    // 16 MiB and sends 4 MiB of it; the emulator reads them or closes them.
    constexpr std::size_t kSent = 4u << 20;
    const std::vector<std::uint8_t> chunk(256 * 1024, 0x5A);
    // A raw socket that announces such a frame and sends `bytes` of it.
    auto feed = [&](std::size_t bytes) {
        int s = CE::ConnectUnixSocket(emulator.SocketPath());
        EXPECT_GE(s, 0);
        timeval guard{10, 0};  // only against a hang
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
        const std::uint8_t start[4] = {0xF0, 0xFF, 0xFF, 0x00};
        bool open = send(s, start, sizeof start, MSG_NOSIGNAL) == 4;
        for (std::size_t sent = 0; open && sent < bytes; sent += chunk.size())
            open = send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
        return s;
    };
    auto allRead = [](const std::vector<int> &sockets) {
        return EmulatorFixture::WaitFor([&] {
            for (int s : sockets) {
                int unread = 0;
                if (ioctl(s, SIOCOUTQ, &unread) != 0 || unread > 0) return false;
            }
            return true;
        });
    };
    auto closedByEmulator = [](int s) {
        std::uint8_t byte;
        return recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    };
    std::vector<int> sockets;
    for (int i = 0; i < 64; ++i) sockets.push_back(feed(kSent));
    EXPECT_TRUE(allRead(sockets));
#if !defined(CANTOR_SANITIZED)
    // (A sanitizer's allocator keeps freed memory back, so only the count
    // of kept frames below means anything there.)
    const long grownKiB = emulator.ProcessStatus("VmRSS") - before;
    constexpr long kBudgetKiB = 48 * 1024;  // call-socket buffers per account
    EXPECT_LT(grownKiB, kBudgetKiB + 16 * 1024) << "kB grown for 64 partial frames of 4 MiB each";
#else
    (void)before;
#endif
    // No more partial frames are kept than the budget holds. A socket still
    // waiting in the listening queue is neither closed nor held (its bytes are
    // the kernel's), so the count waits until the emulator has taken each one.
    std::size_t closed = 0, held = 0;
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] {
        closed = static_cast<std::size_t>(std::count_if(sockets.begin(), sockets.end(), closedByEmulator));
        const std::string clients = emulator.Check({"clients"});
        held = 0;
        for (std::size_t at = clients.find("name=\"\""); at != std::string::npos; at = clients.find("name=\"\"", at + 1)) ++held;
        return closed + held == sockets.size();
    })) << closed << " closed and " << held << " held of 64";
    EXPECT_LE(held, (48u << 20) / kSent) << closed << " of 64 sockets closed";

    ExpectAnotherAccountServed();  // meanwhile
    // What the kept frames held is given back with their sockets: a large
    // frame of the account is taken again.
    for (int s : sockets) close(s);
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return Answered(); }));
    int large = feed(3 * kSent);
    EXPECT_TRUE(allRead({large}));
    EXPECT_FALSE(closedByEmulator(large));
    close(large);
    EXPECT_EQ(TestClient(emulator.SocketPath()).Match("IOUSBDevice").size(), 0u);
}

TEST_F(ClientLimitsTest, OneClientsPortsAreBoundedAndOthersAreStillServed) {
    TestClient hog(emulator.SocketPath());
    std::vector<std::uint64_t> ports;
    std::int32_t refusal = 0;
    for (int i = 0; i < 2000 && refusal == 0; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        auto reply = hog.Call(CE::RegisterPortRequest{}, pair[1]);
        close(pair[0]);
        close(pair[1]);
        if (reply.result == R::kSuccess)
            ports.push_back(reply.port);
        else
            refusal = reply.result;
    }
    EXPECT_EQ(refusal, kNoResources);
    EXPECT_LT(ports.size(), 2000u);
    auto devices = emulator.RunCommand({"devices"});
    EXPECT_EQ(devices.exitCode, 0) << devices.err;
    // A port given back makes room for one more.
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(hog.Call(CE::UnregisterPortRequest{ports.back()}).result, R::kSuccess);
    EXPECT_EQ(hog.MakePort().id != 0, true);
}

TEST_F(ClientLimitsTest, OneAccountsCallSocketsAreBoundedOtherAccountsStillGetIn) {
    std::vector<int> held;
    for (int i = 0; i < 200; ++i) {
        int s = Newcomer();
        if (s < 0) break;
        held.push_back(s);
    }
    EXPECT_LT(held.size(), 200u) << "every call socket of one account was served";
    EXPECT_FALSE(Answered());
    // The control command says why it gets no answer.
    auto refused = emulator.RunCommand({"devices"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "cantor-emulator: the emulator at " + emulator.SocketPath() +
                               " turned this connection away: account " + std::to_string(geteuid()) +
                               " holds the most connections allowed (64 call sockets); close one and try again\n");

    ExpectAnotherAccountServed();
    close(held.back());
    held.pop_back();
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return Answered(); }));
    for (int s : held) close(s);
}

TEST_F(ClientLimitsTest, RunningOutOfDescriptorsTurnsNewcomersAway) {
    const auto before = Descriptors();
    auto held = FillDescriptorTable();
    for (int s : held) close(s);
    // Every one given back before the emulator stops (a sanitizer's checks
    // at a thread's end need descriptors of their own, and its limit is
    // raised again for them).
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return Descriptors() <= before; }));
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return Answered(); }));
    EXPECT_EQ(emulator.RunCommand({"devices"}).exitCode, 0);
    RestoreDescriptorLimit();
}

// While the table stays full, the newcomers that got in are still served,
// whichever thread serves them, and a stop request ends the emulator at once.
TEST_F(ClientLimitsTest, AFullDescriptorTableStillServesAndStops) {
    auto held = FillDescriptorTable();
    EXPECT_FALSE(Answered());
    for (int s : held) {
        EXPECT_TRUE(CE::WriteFrame(s, CE::EncodeRequest(CE::Request{CE::HelloRequest{}})));
        pollfd fd{s, POLLIN, 0};
        EXPECT_EQ(poll(&fd, 1, 10000), 1) << "a newcomer that got in is no longer served";
    }
    const int status = emulator.Stop();
#if defined(CANTOR_SANITIZED)
    // The sanitizers' own checks at exit need descriptors and fail here; only
    // a stop that had to be forced after its wait is the emulator's fault.
    EXPECT_NE(status, 255) << "the emulator did not stop";
#else
    EXPECT_EQ(status, 0);
#endif
    for (int s : held) close(s);
}

}  // namespace

namespace {

// `clients`: each call socket's line counts the requests served on it and
// what it holds.
TEST_F(ClientLimitsTest, ClientsListsRequestsAndHoldings) {
    emulator.Plug();
    TestClient client(emulator.SocketPath());
    auto line = [&] {
        for (std::istringstream lines(emulator.Check({"clients"})); !lines.eof();) {
            std::string each;
            std::getline(lines, each);
            if (each.find("name=\"emulator-test\"") != std::string::npos) return each;
        }
        return std::string();
    };
    auto field = [&](const std::string &text, const std::string &key) {
        auto at = text.find(" " + key + "=");
        return at == std::string::npos ? -1L : std::stol(text.substr(at + key.size() + 2));
    };
    auto before = line();
    ASSERT_FALSE(before.empty()) << emulator.Check({"clients"});
    EXPECT_EQ(field(before, "pid"), static_cast<long>(getpid()));
    EXPECT_EQ(field(before, "uid"), static_cast<long>(geteuid()));
    EXPECT_EQ(field(before, "requests"), 1);  // Hello
    client.Connect(client.UserClientOf());    // match, open, Open
    client.MakePort();
    auto after = line();
    EXPECT_EQ(field(after, "requests"), 5) << after;
    EXPECT_EQ(field(after, "ports"), 1);
    EXPECT_EQ(field(after, "connections"), 1);
    EXPECT_EQ(field(after, "notifications"), 0);
}

}  // namespace
