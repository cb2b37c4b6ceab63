// The Cantor driver's user client: method table, scalar widths in the call
// log, faults, the data queue and its ending message.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <sstream>

#include "EmulatorFixture.h"
#include "EmulatorTestClient.h"

using namespace CantorTest;
namespace R = CantorEmulator::IOReturnCodes;
namespace Q = CantorEmulator::DataQueue;

namespace {

// Gives each test its own emulator with one plugged device and a client. The members depend on one
// another in the order they are declared: the client needs the socket, the service lookup needs
// the plugged device. Tests that follow the data queue use a Listener, set up by Listen and read
// through NextEntry.
class UserClientTest : public ::testing::Test {
protected:
    EmulatorFixture emulator;
    TestClient client{emulator.SocketPath()};
    // Values the tests read back as property 1 (firmware) and property 1005 (rate).
    std::uint64_t device = emulator.Plug({.firmware = 0x0102, .rate = 48000});
    std::uint64_t service = client.UserClientOf();

    // One connection with its queue mapped and signalling `port`.
    struct Listener {
        // Also the reference carried by the port's signals, by which NextEntry checks that a
        // signal belongs to this connection.
        std::uint64_t connection = 0;
        TestPort port;
        TestMapping queue;
    };
    // The connection must exist before its queue can be mapped, and the port before it can be
    // handed over with the mapping.
    void Listen(Listener &listener) {
        listener.connection = client.Connect(service);
        listener.port = client.MakePort();
        client.Map(listener.connection, &listener.port, listener.queue);
    }
    // Waits for one data signal and takes one entry.
    std::vector<std::uint8_t> NextEntry(Listener &listener) {
        CE::PortSignal signal;
        EXPECT_TRUE(TestClient::WaitSignal(listener.port, signal));
        EXPECT_EQ(signal.kind, CE::PortSignal::kDataAvailable);
        EXPECT_EQ(signal.reference, listener.connection);
        std::vector<std::uint8_t> entry;
        EXPECT_EQ(listener.queue.Take(entry), Q::Status::kOk);
        return entry;
    }
    // What the driver posts when a connection ends. Length counts as well as content: a three-byte
    // entry 01 00 00 is ordinary data.
    static std::vector<std::uint8_t> Ending() { return {1, 0, 0, 0}; }
};

}  // namespace

TEST_F(UserClientTest, PropertiesAndMixerRecord) {
    auto c = client.Connect(service);
    EXPECT_EQ(client.Property(c, 1), 0x0102u);
    EXPECT_EQ(client.Property(c, 1005), 48000u);
    // 0xFFFFFD70 is -656 in 32-bit two's complement, since 0x100000000 - 0x290 leaves it and 0x290
    // is 656.
    EXPECT_EQ(client.Method(c, 3, {1004, 0xFFFFFD70}).result, 0);
    EXPECT_EQ(client.Method(c, 3, {1002, 16}).result, 0);
    // Sign-extended to 32 bits, upper half zero.
    EXPECT_EQ(client.Property(c, 1004), 0x00000000FFFFFD70ull);
    EXPECT_EQ(emulator.GetMixer(device).monitorMix, -656);

    // The whole record: three int16 values, little-endian.
    std::vector<std::uint8_t> record{16, 0, 0, 0, 0x70, 0xFD};
    // Here 1002 is the selector that writes the whole record, not the property id used above. The
    // bytes decode to 0x0010 = 16, 0xFFFF = -1 and 0xFD70 = -656.
    EXPECT_EQ(client.Method(c, 1002, {}, 64, {0x10, 0x00, 0xFF, 0xFF, 0x70, 0xFD}).result, 0);
    auto mixer = emulator.GetMixer(device);
    EXPECT_EQ(mixer.inputGain, 16);
    EXPECT_EQ(mixer.outputVolume, -1);
    EXPECT_EQ(mixer.monitorMix, -656);
    // Changes the middle value from the emulator's side; the other two must survive, which gives
    // the expected record 16, 0, -656.
    emulator.Set(device, {"output-volume=0"});
    auto read = client.Method(c, 1001, {}, 64, {}, 0, 8);
    EXPECT_EQ(read.result, 0);
    EXPECT_EQ(read.structOutput, record);  // 6 bytes even with room for 8
    EXPECT_EQ(client.Property(c, 1003), 0u);
}

TEST_F(UserClientTest, MethodTableErrors) {
    // The false leaves out the Open call that Connect otherwise makes, so the connection exists
    // but the driver is not open.
    auto c = client.Connect(service, false);
    EXPECT_EQ(client.Method(c, 2, {1}, 64, {}, 1).result, R::kNotOpen);  // before Open
    EXPECT_EQ(client.Method(c, 0).result, 0);
    // The field outputs is the number of output scalars the caller has room for, capacity its room
    // for an output structure in bytes. 40000 is refused because a signed 16-bit value ends at
    // 32767.
    struct Case {
        const char *what;
        std::uint32_t selector;
        std::vector<std::uint64_t> scalars;
        std::vector<std::uint8_t> structInput;
        std::uint32_t outputs, capacity;
        std::int32_t result;
    } cases[] = {
        {"unknown property", 2, {77}, {}, 1, 0, R::kBadArgument},
        {"no room for the output scalar", 2, {1}, {}, 0, 0, R::kBadArgument},
        {"no property id", 2, {}, {}, 1, 0, R::kBadArgument},
        {"read-only firmware", 3, {1, 5}, {}, 0, 0, R::kUnsupported},
        {"read-only rate", 3, {1005, 5}, {}, 0, 0, R::kUnsupported},
        {"mixer value beyond 16 bits", 3, {1002, 40000}, {}, 0, 0, R::kBadArgument},
        {"SetData record of 71 bytes", 3, {1}, std::vector<std::uint8_t>(71), 0, 0, R::kBadArgument},
        {"record of 5 bytes", 1002, {}, {1, 2, 3, 4, 5}, 0, 0, R::kBadArgument},
        {"record output too small", 1001, {}, {}, 0, 4, R::kBadArgument},
        {"GetData output too small", 4, {1}, {}, 0, 8, R::kBadArgument},
        {"selector 5", 5, {}, {}, 0, 0, R::kUnsupported},
        {"selector 999", 999, {}, {}, 0, 0, R::kUnsupported},
        {"SendMessage", 6, {3}, {}, 0, 0, 0},
    };
    // The rows share one open connection, so a refused call must not spoil it for the next one.
    for (const auto &k : cases)
        EXPECT_EQ(client.Method(c, k.selector, k.scalars, 64, k.structInput, k.outputs, k.capacity).result, k.result)
            << k.what;
    // Data records are kept per id.
    std::vector<std::uint8_t> record(72);
    // Distinct bytes 0 to 71, so a shifted or shortened copy would not compare equal.
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i);
    // Selector 3 with a single scalar and a 72-byte structure stores a data record under that id;
    // with two scalars it sets a property.
    EXPECT_EQ(client.Method(c, 3, {5}, 64, record).result, 0);
    EXPECT_EQ(client.Method(c, 4, {5}, 64, {}, 0, 72).structOutput, record);
    // An id that was not written reads as a full record of zeros, not as an error.
    EXPECT_EQ(client.Method(c, 4, {6}, 64, {}, 0, 72).structOutput, std::vector<std::uint8_t>(72, 0));
}

TEST_F(UserClientTest, CallLogShowsScalarsAsReceived) {
    auto c = client.Connect(service);
    // The width argument picks the entry point the call claims to come through, and with it the
    // number of hex digits in the log: 8 for 32 bits, 16 for 64.
    client.Method(c, 3, {1004, 0xFFFFFD70}, 32);
    client.Method(c, 3, {1004, 0x00000000FFFFFD70ull}, 64);
    EXPECT_EQ(client.Method(c, 3, {1004, 0xFFFFFFFFFFFFFD70ull}, 32).result, R::kBadArgument);  // not 32-bit
    // The driver reads the low 32 bits only.
    EXPECT_EQ(client.Method(c, 3, {0xABCD00000000ULL | 1002, 0x5500000007ull}, 64).result, 0);
    EXPECT_EQ(emulator.GetMixer(device).inputGain, 7);
    client.Method(c, 1002, {}, 64, {1, 0, 2, 0, 0xFF, 0xFF});
    auto calls = emulator.Calls(device, "call");
    // The Open made by Connect plus the five calls above; the refused one is logged too.
    ASSERT_EQ(calls.size(), 6u);
    auto pid = " pid=" + std::to_string(getpid());
    auto conn = " conn=" + std::to_string(c);
    EXPECT_EQ(calls[0], "1 call selector=0 method=Open scalars=- struct=- result=0x00000000" + conn +
                            " via=IOConnectCallScalarMethod" + pid);
    EXPECT_EQ(calls[1], "1 call selector=3 method=SetProperty scalars=0x000003ec,0xfffffd70 struct=- result=0x00000000" +
                            conn + " via=IOConnectMethodScalarIScalarO" + pid);
    EXPECT_EQ(calls[2],
              "1 call selector=3 method=SetProperty scalars=0x00000000000003ec,0x00000000fffffd70 struct=- "
              "result=0x00000000" + conn + " via=IOConnectCallScalarMethod" + pid);
    // Eight digits is a minimum for 32-bit calls: the offending value is shown in full, so the log
    // explains the refusal.
    EXPECT_NE(calls[3].find("scalars=0x000003ec,0xfffffffffffffd70"), std::string::npos) << calls[3];
    EXPECT_NE(calls[3].find("result=0xe00002c2"), std::string::npos);
    // Structure bytes appear in memory order, so 1, 2, -1 reads 0100 0200 ffff.
    EXPECT_NE(calls[5].find("selector=1002 method=SetPreferenceData scalars=- struct=01000200ffff result=0x00000000"),
              std::string::npos)
        << calls[5];
    // A huge structure is abbreviated.
    client.Method(c, 77, {}, 64, std::vector<std::uint8_t>(5000, 0xAB));
    auto last = emulator.Calls(device, "call").back();
    std::string shown;
    // The log shows the first 4096 bytes, two digits each, and then the true size. The unknown
    // selector 77 is refused but logged with its data.
    for (int i = 0; i < 4096; ++i) shown += "ab";
    EXPECT_NE(last.find(" struct=" + shown + "...(5000 bytes) result=0xe00002c7 "), std::string::npos);
}

TEST_F(UserClientTest, CallLogTimesAreOnTheSharedMonotonicClock) {
    // Comparing times from the two programs works because steady_clock on Linux counts from one
    // system-wide origin. Taken before the connection is made, so it is a lower bound for the
    // first logged call.
    auto before = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    auto c = client.Connect(service);
    client.Method(c, 3, {1002, 16}, 64);
    auto after = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Fetched after the last call, and reading the log adds no line to it, so both listings must
    // match line by line.
    auto plain = emulator.Calls(device);
    std::istringstream timed(emulator.Check({"calls", "--times", std::to_string(device)}));
    long long previous = before;
    std::size_t i = 0;
    for (std::string line; std::getline(timed, line); ++i) {
        // Stops before plain[i] would be read past its end.
        ASSERT_LT(i, plain.size());
        ASSERT_EQ(line.rfind("t=", 0), 0u) << line;
        std::size_t space = line.find(' ');
        // Skips "t=" and stops at the first blank: in "t=123 1 call" the blank is at 5, so three
        // characters from position 2 give 123.
        long long t = std::stoll(line.substr(2, space - 2));
        EXPECT_GE(t, previous);
        EXPECT_LE(t, after);
        EXPECT_EQ(line.substr(space + 1), plain[i]);  // the same line behind its time
        previous = t;
    }
    // The loop would not notice timed lines missing at the end; the count does.
    EXPECT_EQ(i, plain.size());
}

TEST_F(UserClientTest, Faults) {
    // Without a value the refusal is a plain error; a raw code after the equals sign is answered
    // as it stands.
    emulator.Fault(device, "refuse-open");
    auto c = client.Connect(service, false);
    EXPECT_EQ(client.Method(c, 0).result, R::kError);
    emulator.Fault(device, "refuse-open=0xe00002c5");
    EXPECT_EQ(client.Method(c, 0).result, R::kExclusiveAccess);
    emulator.Fault(device, "refuse-open=off");
    EXPECT_EQ(client.Method(c, 0).result, 0);

    // The count runs down with each attempt, so the third succeeds. The connection is already open
    // from above, and opening it again is no error in itself.
    emulator.Fault(device, "refuse-open-attempts=2");
    EXPECT_EQ(client.Method(c, 0).result, R::kError);
    EXPECT_EQ(client.Method(c, 0).result, R::kError);
    EXPECT_EQ(client.Method(c, 0).result, 0);

    emulator.Fault(device, "fail-property-reads");
    EXPECT_EQ(client.Method(c, 2, {1005}, 64, {}, 1).result, R::kNotResponding);
    EXPECT_EQ(client.Method(c, 3, {1002, 1}).result, 0);  // writes still work
    emulator.Fault(device, "clear");
    EXPECT_EQ(client.Property(c, 1005), 48000u);

    // Refuses the connection itself, a step earlier than refuse-open, which lets the connection be
    // made and fails the Open call on it.
    emulator.Fault(device, "refuse-connection=not-ready");
    EXPECT_EQ(client.Call(CE::ServiceOpenRequest{service, 0}).result, R::kNotReady);
    emulator.Fault(device, "clear");
    EXPECT_EQ(client.Call(CE::ServiceOpenRequest{service, 1}).result, R::kBadArgument);  // type 1
    auto usb = client.Match("IOUSBDevice").at(0);
    // The USB entry has no user client to connect to; that belongs to the driver's service.
    EXPECT_EQ(client.Call(CE::ServiceOpenRequest{usb, 0}).result, R::kUnsupported);
}

TEST_F(UserClientTest, QueueCarriesEndingMessageAtClose) {
    Listener listener;
    Listen(listener);
    EXPECT_EQ(listener.queue.size, CE::kDefaultQueueMemorySize);
    EXPECT_GE(listener.queue.size, 4004u);
    std::vector<std::uint8_t> entry;
    // Connecting and mapping post nothing by themselves.
    EXPECT_EQ(listener.queue.Take(entry), Q::Status::kEmpty);

    emulator.Fault(device, "post-entry=010000");  // 3 bytes: not an ending message
    EXPECT_EQ(NextEntry(listener), (std::vector<std::uint8_t>{1, 0, 0}));
    // Selector 1 closes the driver but keeps the connection, so the queue is still mapped when the
    // ending message arrives.
    EXPECT_EQ(client.Method(listener.connection, 1).result, 0);  // Close
    EXPECT_EQ(NextEntry(listener), Ending());
    // Closing the connection afterwards posts no second one.
    EXPECT_EQ(client.Call(CE::ServiceCloseRequest{listener.connection}).result, 0);
    EXPECT_FALSE(TestClient::HasSignal(listener.port));
    EXPECT_EQ(listener.queue.Take(entry), Q::Status::kEmpty);
    // The first close ended the connection, so its id is no longer valid.
    EXPECT_EQ(client.Call(CE::ServiceCloseRequest{listener.connection}).result, R::kBadArgument);
}

// The queue's memory keeps its size whatever a client does with the
// descriptor it got: the driver's ending message still lands, and the
// emulator goes on serving.
TEST_F(UserClientTest, AClientCannotResizeTheQueueMemory) {
    const auto connection = client.Connect(service);
    int fd = -1;
    // The reply brings the descriptor of the queue memory along, received in fd. The test uses it
    // directly because a TestMapping would hide it.
    auto reply = client.Call(CE::MapMemoryRequest{connection, 0}, -1, &fd);
    ASSERT_EQ(reply.result, 0);
    ASSERT_GE(fd, 0);
    // One try to shrink and one to grow. EPERM is what Linux answers for memory sealed against
    // resizing; another error could merely mean a bad descriptor.
    for (off_t size : {off_t(0), off_t(reply.size) + 4096}) {
        EXPECT_NE(ftruncate(fd, size), 0) << "size " << size;
        EXPECT_EQ(errno, EPERM);
    }
    // A write seal would keep the driver from putting entries into the queue.
    EXPECT_NE(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);  // nor add seals of its own
    close(fd);
    EXPECT_EQ(client.Call(CE::ServiceCloseRequest{connection}).result, 0);
    // The one entry is the ending message from the close just above.
    EXPECT_EQ(emulator.Calls(device, "queue-entry").size(), 1u);
    // A new client shows that the emulator still accepts connections and answers.
    EXPECT_EQ(TestClient(emulator.SocketPath()).Match("IOUSBDevice").size(), 1u);
}

// Two connections to one device end separately, one by a close and the other by unplugging.
TEST_F(UserClientTest, EndingMessageAtServiceCloseAndUnplug) {
    Listener closed, unplugged;
    Listen(closed);
    Listen(unplugged);
    EXPECT_EQ(client.Call(CE::ServiceCloseRequest{closed.connection}).result, 0);
    EXPECT_EQ(NextEntry(closed), Ending());
    // Checked before the unplug, after which this port gets a signal of its own.
    EXPECT_FALSE(TestClient::HasSignal(unplugged.port));

    emulator.Unplug(device);
    EXPECT_EQ(NextEntry(unplugged), Ending());
    EXPECT_EQ(client.Method(unplugged.connection, 2, {1005}, 64, {}, 1).result, R::kNoDevice);
    EXPECT_EQ(client.Call(CE::MapMemoryRequest{unplugged.connection, 0}).result, R::kNoDevice);
    // Unmapping and closing still succeed after the unplug, so a client can clean up, while new
    // calls and mappings answer no-device.
    EXPECT_EQ(client.Call(CE::UnmapMemoryRequest{unplugged.connection, 0}).result, 0);
    EXPECT_EQ(client.Call(CE::ServiceCloseRequest{unplugged.connection}).result, 0);
    // The log stays readable under the old device id after the unplug.
    auto entries = emulator.Calls(device, "queue-entry");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find("size=4 reason=service-close queued=yes"), std::string::npos) << entries[0];
    EXPECT_NE(entries[1].find("size=4 reason=unplug queued=yes"), std::string::npos) << entries[1];
}

TEST_F(UserClientTest, OversizeEntriesAndQueueSize) {
    Listener big;
    Listen(big);
    // Two hex digits per byte make an entry of 5000 bytes.
    std::string hex(2 * 5000, 'a');
    emulator.Fault(device, "post-entry=" + hex);
    CE::PortSignal signal;
    ASSERT_TRUE(TestClient::WaitSignal(big.port, signal));
    std::vector<std::uint8_t> entry;
    // The reader's buffer of 4004 bytes is too small, which leaves the entry in the queue, so the
    // default queue must hold two of these by the end.
    EXPECT_EQ(big.queue.Take(entry, 4004), Q::Status::kTooSmall);

    // Applies to queues created from now on, hence before the second Listen.
    emulator.Fault(device, "queue-size=4000");
    Listener small;
    Listen(small);
    EXPECT_EQ(small.queue.size, 4000u);
    EXPECT_EQ(big.queue.size, CE::kDefaultQueueMemorySize);  // existing queues keep their size
    // The small queue has no room for 5000 bytes; the big one still takes it.
    EXPECT_EQ(emulator.Control({"fault", std::to_string(device), "post-entry=" + hex}).exitCode, 0);
    auto lines = emulator.Calls(device, "queue-entry");
    // One line from the first post, when there was one queue, and two from the second, one per
    // connection.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("conn=" + std::to_string(big.connection) + " size=5000 reason=fault queued=yes"),
              std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("conn=" + std::to_string(small.connection) + " size=5000 reason=fault queued=no"),
              std::string::npos) << lines[2];
    // An entry that was not queued must not signal, or the reader would wake to an empty queue.
    EXPECT_FALSE(TestClient::HasSignal(small.port));
}

TEST_F(UserClientTest, PostEntryNeedsAQueueWithRoom) {
    // Control returns the exit code and the error text, which are what is tested here.
    auto result = emulator.Control({"fault", std::to_string(device), "post-entry=01000000"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "cantor-emulator: device 1 has no data queue in use (no listener is connected)\n");
    // Set before Listen, since the size is fixed when the queue is created.
    emulator.Fault(device, "queue-size=64");
    Listener listener;
    Listen(listener);
    // 200 digits are 100 bytes, more than the whole 64-byte queue. With no other queue to take the
    // entry the command fails.
    result = emulator.Control({"fault", std::to_string(device), "post-entry=" + std::string(2 * 100, 'f')});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "cantor-emulator: the data queue of device 1 has no room for an entry of 100 bytes\n");
}

TEST_F(UserClientTest, EachEntrySignalsOnce) {
    Listener listener;
    Listen(listener);
    // Posted together before any is read, so three signals must be waiting and not be merged into
    // one.
    for (int i = 0; i < 3; ++i) emulator.Fault(device, "post-entry=0" + std::to_string(i));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NextEntry(listener), (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}));
    EXPECT_FALSE(TestClient::HasSignal(listener.port));
    // Mapping again gives the same queue.
    TestMapping again;
    client.Map(listener.connection, nullptr, again);
    emulator.Fault(device, "post-entry=09");
    std::vector<std::uint8_t> entry;
    ASSERT_EQ(again.Take(entry), Q::Status::kOk);
    EXPECT_EQ(entry, std::vector<std::uint8_t>{9});
    // Both mappings share the read position: what one takes is gone for the other.
    EXPECT_EQ(listener.queue.Take(entry), Q::Status::kEmpty);
}
