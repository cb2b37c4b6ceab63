// The listener thread on the driver's data queue: how it ends (the ending
// message, an oversize entry, Disconnect, a queue too small, a reconnect,
// the object's end), each time leaving no thread, descriptor or name behind.
#include "DriverLinkTestSupport.h"
#include "VeltoUsbCantorPreferences.h"
#include "VeltoUsbCantorUserClient.h"

#include <thread>

using namespace DriverLinkTest;
using namespace IOKitTest;

namespace {

// Runs the client's listener thread against an emulated driver and checks that the ways of ending
// it give everything back. SetUp records threads, descriptors and port names while the client
// exists but is unconnected; a test then connects, triggers an ending and compares with those
// counts. ConnectListening returns once the new thread blocks in its receive, so that entries
// posted afterwards reach a listener that is ready. The set-aside tests reuse the fixture for
// connections whose listener ended before a reconnect.
constexpr const char *kUserClientClass = "VeltoUsbCantorUserClientDevice";

class BUILD_SUITE(Listener) : public DriverLink {
protected:
    void SetUp() override {
        fDevice = emulator.Plug();
        preferences = NSRef<VeltoUsbCantorPreferences>(NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true));
        client = NSRef<VeltoUsbCantorUserClient>(NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(preferences.get()));
        ASSERT_TRUE(client);
        // The process's one call socket is open before the counts are taken.
        ReleaseAll(Matching("IOUSBDevice"));
        // ThreadSanitizer starts a thread of its own at the process's first
        // new thread: let it start before the count, not inside the test.
        std::thread([] {}).join();
        fThreads = Threads();
        fThreadIds = ThreadIds();
        fDescriptors = OpenDescriptors();
        fNames = Names();
    }
    void ConnectListening() {
        ASSERT_EQ(client->Connect(kUserClientClass, VeltoUsbCantorUserClient::ListenForData), kIOReturnSuccess);
        EXPECT_TRUE(clock.Pauses().empty()) << "no pause with a listener";
        WaitUntilListening();
    }
    // Until the listener sits in its wait: its queue is mapped and its port set.
    void WaitUntilListening() {
        pid_t listener = 0;
        ASSERT_TRUE(CantorTest::EmulatorFixture::WaitFor([&] {
            for (pid_t id : ThreadIds())
                if (std::find(fThreadIds.begin(), fThreadIds.end(), id) == fThreadIds.end()) listener = id;
            return listener != 0;
        }));
        ASSERT_TRUE(BlockedInReceive(listener));
    }
    bool ListenerGone() {
        return CantorTest::EmulatorFixture::WaitFor([&] { return Threads() == fThreads; });
    }
    // A joined thread can stay listed in /proc/self/task for a moment after
    // pthread_join returns, so thread counts are awaited, not sampled.
    bool ThreadsBecome(std::size_t count) {
        return CantorTest::EmulatorFixture::WaitFor([&] { return Threads() == count; });
    }
    void ExpectNothingLeft() {
        EXPECT_TRUE(ThreadsBecome(fThreads)) << Threads() << " threads, " << fThreads << " before";
        EXPECT_EQ(OpenDescriptors(), fDescriptors);
        EXPECT_EQ(Names(), fNames);
    }
    void Post(const std::string &hex) { emulator.Fault(fDevice, "post-entry=" + hex); }

    std::uint64_t fDevice = 0;
    NSRef<VeltoUsbCantorPreferences> preferences;
    NSRef<VeltoUsbCantorUserClient> client;
    std::size_t fThreads = 0, fDescriptors = 0, fNames = 0;
    std::vector<pid_t> fThreadIds;
};

TEST_F(BUILD_SUITE(Listener), EndsAtTheEndingMessageOfAnUnplug) {
    ConnectListening();
    emulator.Unplug(fDevice);
    EXPECT_TRUE(ListenerGone());
    EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
    ExpectNothingLeft();
}

TEST_F(BUILD_SUITE(Listener), OtherEntriesDoNotEndItButAFourByteOneDoes) {
    ConnectListening();
    Post("010000");  // three bytes: not the ending message
    Post("02000000");
    Post("");
    // Still listening: an entry posted after these is still taken.
    Post("01000000");
    EXPECT_TRUE(ListenerGone());
    EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
    ExpectNothingLeft();
}

TEST_F(BUILD_SUITE(Listener), EndsAtAnEntryTooLargeForItsBuffer) {
    ConnectListening();
    // 10000 digits make an entry of 5000 bytes, more than the listener can copy out.
    Post(std::string(2 * 5000, 'e'));
    EXPECT_TRUE(ListenerGone());
    EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
    ExpectNothingLeft();
}

TEST_F(BUILD_SUITE(Listener), DisconnectEndsAListenerThatIsStillWaiting) {
    ConnectListening();
    // This is not the ending value, so the thread is still waiting and Disconnect has to stop and
    // join it.
    Post("07000000");
    EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
    EXPECT_EQ(client->GetConnection(), 0u);
    ExpectNothingLeft();
    auto closes = CallsOf(emulator, fDevice, 1);
    EXPECT_EQ(closes.size(), 1u) << "Close went to the driver";
}

TEST_F(BUILD_SUITE(Listener), QueueSmallerThanItsBufferEndsItAtOnce) {
    // The size must be set before Connect, whose listener maps the queue. Connect still succeeds,
    // because the listener gives up later on its own thread. It never blocks in a receive, so
    // ConnectListening, which waits for that, is not used here.
    emulator.Fault(fDevice, "queue-size=1000");
    ASSERT_EQ(client->Connect(kUserClientClass, VeltoUsbCantorUserClient::ListenForData), kIOReturnSuccess);
    EXPECT_TRUE(ListenerGone());
    EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
    ExpectNothingLeft();
}

TEST_F(BUILD_SUITE(Listener), ReconnectEndsThePreviousListenerFirst) {
    ConnectListening();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(client->Connect(kUserClientClass, VeltoUsbCantorUserClient::ListenForData), kIOReturnSuccess);
        EXPECT_TRUE(ThreadsBecome(fThreads + 1)) << "the previous listener was joined";
    }
    // One open from ConnectListening and five from the loop.
    EXPECT_EQ(emulator.Calls(fDevice, "service-open").size(), 6u);
    EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
    ExpectNothingLeft();
}

// A listener that has ended by itself (here at the ending message) is joined
// at the reconnect, and its connection is set aside, still open, until it
// is closed: by CloseReplacedConnection or whatever else ends the client's use.
struct SetAsideCase {
    // Also becomes the last part of the test's name, so it has to be unique and free of spaces or
    // punctuation.
    const char *name;
    // Takes the NSRef by reference so that an ending can also drop the client by assigning an
    // empty one.
    void (*end)(NSRef<VeltoUsbCantorUserClient> &client);
    std::size_t closes;     // connections closed right after `end`
    std::size_t listeners;  // listener threads left running
};
void PrintTo(const SetAsideCase &c, std::ostream *os) { *os << c.name; }

class BUILD_SUITE(ListenerSetAside) : public BUILD_SUITE(Listener), public ::testing::WithParamInterface<SetAsideCase> {};

TEST_P(BUILD_SUITE(ListenerSetAside), IsClosedOnlyThen) {
    const SetAsideCase &c = GetParam();
    ConnectListening();
    Post("01000000");
    // The reconnect must find a listener that has already ended; one still running would be
    // stopped by Connect, which is the case ReconnectEndsThePreviousListenerFirst covers.
    ASSERT_TRUE(ListenerGone());
    ASSERT_EQ(client->Connect(kUserClientClass, VeltoUsbCantorUserClient::ListenForData), kIOReturnSuccess);
    EXPECT_TRUE(ThreadsBecome(fThreads + 1)) << "the ended listener was joined";
    EXPECT_TRUE(emulator.Calls(fDevice, "service-close").empty()) << "the replaced connection is still open";
    EXPECT_TRUE(CallsOf(emulator, fDevice, 1).empty());
    // Two connections are open here, the replaced one and the current one, with one listener
    // running.
    c.end(client);
    EXPECT_EQ(emulator.Calls(fDevice, "service-close").size(), c.closes);
    EXPECT_EQ(CallsOf(emulator, fDevice, 1).size(), c.closes) << "each closed connection got Close first";
    EXPECT_TRUE(ThreadsBecome(fThreads + c.listeners)) << Threads() << " threads";
    if (client && client->GetConnection() != IO_OBJECT_NULL) {
        EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
    }
    // Dropping the client first lets it close what it still holds, so that opens and closes can be
    // compared.
    client = NSRef<VeltoUsbCantorUserClient>();
    EXPECT_TRUE(ThreadsBecome(fThreads));
    EXPECT_EQ(OpenDescriptors(), fDescriptors);
    EXPECT_EQ(emulator.Calls(fDevice, "service-open").size(), emulator.Calls(fDevice, "service-close").size()) << "none left open";
}

BUILD_INSTANTIATE_TEST_SUITE_P(
    Endings, BUILD_SUITE(ListenerSetAside),
    ::testing::Values(SetAsideCase{"CloseReplacedConnection", [](auto &client) { client->CloseReplacedConnection(); }, 1, 1},
                      SetAsideCase{"Disconnect", [](auto &client) { EXPECT_EQ(client->Disconnect(), kIOReturnSuccess); }, 2, 0},
                      SetAsideCase{"ConnectWithListener",
                                   [](auto &client) {
                                       // This opens a third connection after closing the two
                                       // before it: 2 closes and 1 listener now, then 3 opens
                                       // against 3 closes at the end of the test.
                                       EXPECT_EQ(client->Connect(kUserClientClass, VeltoUsbCantorUserClient::ListenForData),
                                                 kIOReturnSuccess);
                                   },
                                   2, 1},
                      SetAsideCase{"ConnectWithoutListener",
                                   [](auto &client) { EXPECT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnSuccess); }, 2, 0},
                      SetAsideCase{"ReleasingTheClient", [](auto &client) { client = NSRef<VeltoUsbCantorUserClient>(); }, 2, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BUILD_SUITE(Listener), ReconnectAfterReplugLeavesOneListener) {
    ConnectListening();
    emulator.Unplug(fDevice);
    EXPECT_TRUE(ListenerGone());
    fDevice = emulator.Plug();
    ASSERT_EQ(client->Connect(kUserClientClass, VeltoUsbCantorUserClient::ListenForData), kIOReturnSuccess);
    EXPECT_TRUE(CantorTest::EmulatorFixture::WaitFor([&] { return Threads() == fThreads + 1; }));
    EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
    ExpectNothingLeft();
}

TEST_F(BUILD_SUITE(Listener), ReleasingTheClientEndsItsListener) {
    ConnectListening();
    client = NSRef<VeltoUsbCantorUserClient>();
    EXPECT_TRUE(ThreadsBecome(fThreads));
    EXPECT_EQ(OpenDescriptors(), fDescriptors);
}

TEST_F(BUILD_SUITE(Listener), WithoutAClientItAnswersBadArgument) {
    // A thread function returns a pointer, so the 32-bit result code is widened through intptr_t;
    // the expected value needs the same sign extension to compare equal on a 64-bit build.
    EXPECT_EQ(VeltoUsbCantorUserClient::ListenForData(nullptr), reinterpret_cast<void *>(static_cast<intptr_t>(kIOReturnBadArgument)));
}

}  // namespace
