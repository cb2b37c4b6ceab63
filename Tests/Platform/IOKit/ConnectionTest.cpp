// User-client connections: the scalar widths of both call families as the
// driver receives them, structure calls, the data queue and its port.
#include <gtest/gtest.h>

#include <IOKit/IODataQueueClient.h>

#include <atomic>
#include <thread>

#include "EmulatorFixture.h"
#include "IOKitTestSupport.h"

using namespace IOKitTest;

namespace {

// Exercises the user-client calls against a device plugged into an emulator. SetUp plugs the
// device, opens its one matching service and issues selector 0 before each test body runs. The
// tests then call through fConnection and check the answers, the emulator's log of calls or its
// mixer state, while emulator.Fault injects queue entries and refusals. A test that closes the
// connection itself sets fConnection to 0, so that TearDown does not close it again.
class IOKitConnections : public ::testing::Test {
protected:
    void SetUp() override {
        fDevice = emulator.Plug();
        auto services = Matching("VeltoUsbCantorUserClientDevice");
        ASSERT_EQ(services.size(), 1u);
        fService = services[0];
        ASSERT_EQ(IOServiceOpen(fService, mach_task_self(), 0, &fConnection), kIOReturnSuccess);
        ASSERT_EQ(IOConnectCallScalarMethod(fConnection, 0, nullptr, 0, nullptr, nullptr), kIOReturnSuccess);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when either handle may still be 0.
        if (fConnection) IOServiceClose(fConnection);
        if (fService) IOObjectRelease(fService);
    }
    // The newest logged call, or an empty string when there is none, so that a search in it fails
    // instead of reading the back of an empty list.
    std::string LastCall() {
        auto lines = emulator.Calls(fDevice, "call");
        return lines.empty() ? std::string() : lines.back();
    }

    CantorTest::EmulatorFixture emulator;
    std::uint64_t fDevice = 0;
    io_service_t fService = 0;
    io_connect_t fConnection = 0;
};

TEST_F(IOKitConnections, SixtyFourBitCallsCarryZeroExtendedScalars) {
    // The cast matters: -656 becomes 0xFFFFFD70 as 32 bits and is then widened with zeros. Without
    // it the sign would fill the upper half, giving 0xFFFFFFFFFFFFFD70.
    uint64_t inputs[2] = {1004, static_cast<uint32_t>(-656)};
    ASSERT_EQ(IOConnectCallScalarMethod(fConnection, 3, inputs, 2, nullptr, nullptr), kIOReturnSuccess);
    EXPECT_NE(LastCall().find("scalars=0x00000000000003ec,0x00000000fffffd70"), std::string::npos) << LastCall();
    EXPECT_NE(LastCall().find("via=IOConnectCallScalarMethod"), std::string::npos);
    uint64_t id = 1004, value = 0;
    // Goes in as the room for output scalars and comes back as the number returned.
    uint32_t count = 1;
    ASSERT_EQ(IOConnectCallScalarMethod(fConnection, 2, &id, 1, &value, &count), kIOReturnSuccess);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(value, 0x00000000FFFFFD70u) << "the driver answers the 16-bit value sign-extended to 32 bits";
    EXPECT_EQ(emulator.GetMixer(fDevice).monitorMix, -656);
}

TEST_F(IOKitConnections, ThirtyTwoBitEraCallsCarryThirtyTwoBitScalars) {
    // The two numbers after the selector count inputs and outputs, and the scalars follow as
    // variable arguments. Here -5 travels as 0xfffffffb, logged with 8 hex digits where the 64-bit
    // call shows 16.
    ASSERT_EQ(IOConnectMethodScalarIScalarO(fConnection, 3, 2, 0, 1002u, static_cast<uint32_t>(-5)), kIOReturnSuccess);
    EXPECT_NE(LastCall().find("scalars=0x000003ea,0xfffffffb"), std::string::npos) << LastCall();
    EXPECT_NE(LastCall().find("via=IOConnectMethodScalarIScalarO"), std::string::npos);
    int value = 0;
    ASSERT_EQ(IOConnectMethodScalarIScalarO(fConnection, 2, 1, 1, 1002u, &value), kIOReturnSuccess);
    EXPECT_EQ(value, -5);
    // The null is cast to int * because a variable argument has no declared type to convert it to.
    EXPECT_EQ(IOConnectMethodScalarIScalarO(fConnection, 2, 1, 1, 1002u, static_cast<int *>(nullptr)), kIOReturnBadArgument);
}

TEST_F(IOKitConnections, StructureCallsOfBothFamiliesMoveTheMixerRecord) {
    const SInt16 record[3] = {3, -4, 5};
    ASSERT_EQ(IOConnectMethodScalarIStructureI(fConnection, 1002, 0, sizeof record, record), kIOReturnSuccess);
    SInt16 back[3] = {};
    IOByteCount size = sizeof back;
    ASSERT_EQ(IOConnectMethodScalarIStructureO(fConnection, 1001, 0, &size, back), kIOReturnSuccess);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(back[1], -4);
    // Eight bytes of room for a six-byte record: the fourth element keeps its 9 only if nothing is
    // written past what the driver returned.
    SInt16 wide[4] = {9, 9, 9, 9};
    size_t wideSize = sizeof wide;
    ASSERT_EQ(IOConnectCallMethod(fConnection, 1001, nullptr, 0, nullptr, 0, nullptr, nullptr, wide, &wideSize), kIOReturnSuccess);
    EXPECT_EQ(wideSize, 6u) << "the size comes back as what the driver returned";
    EXPECT_EQ(wide[2], 5);
    EXPECT_EQ(wide[3], 9);
}

TEST_F(IOKitConnections, CallsOnAClosedOrUnknownConnectionFail) {
    EXPECT_EQ(IOConnectCallScalarMethod(0x4243, 0, nullptr, 0, nullptr, nullptr), kIOReturnBadArgument);
    ASSERT_EQ(IOServiceClose(fConnection), kIOReturnSuccess);
    EXPECT_NE(IOConnectCallScalarMethod(fConnection, 1, nullptr, 0, nullptr, nullptr), kIOReturnSuccess);
    EXPECT_EQ(IOServiceClose(fConnection), kIOReturnBadArgument);
    // The handle is already closed, and TearDown would otherwise close it once more.
    fConnection = 0;
    EXPECT_EQ(IOServiceClose(0), kIOReturnBadArgument);
}

TEST_F(IOKitConnections, OpeningAnythingButTheUserClientServiceWithTypeZeroFails) {
    io_connect_t other = 0;
    EXPECT_NE(IOServiceOpen(fService, mach_task_self(), 1, &other), kIOReturnSuccess);
    auto devices = Matching("IOUSBDevice");
    EXPECT_NE(IOServiceOpen(devices[0], mach_task_self(), 0, &other), kIOReturnSuccess);
    ReleaseAll(devices);
    // The fault leaves IOServiceOpen itself working; the refusal shows only at selector 0.
    emulator.Fault(fDevice, "refuse-open");
    ASSERT_EQ(IOServiceOpen(fService, mach_task_self(), 0, &other), kIOReturnSuccess);
    EXPECT_NE(IOConnectCallScalarMethod(other, 0, nullptr, 0, nullptr, nullptr), kIOReturnSuccess) << "Open is refused";
    // TearDown knows only fConnection, so this second connection has to be closed here.
    IOServiceClose(other);
}

// Sets up the queue and its port as a listener does.
struct QueueSetup {
    mach_port_t port = 0;
    IODataQueueMemory *queue = nullptr;
    mach_vm_size_t size = 0;
};

// The caller owns both results: the mapping has to be unmapped and the port destroyed. Failures
// are recorded with EXPECT because the fatal ASSERT macros cannot be used in a function that
// returns a value.
QueueSetup SetUpQueue(io_connect_t connection) {
    QueueSetup setup;
    setup.port = IODataQueueAllocateNotificationPort();
    EXPECT_NE(setup.port, MACH_PORT_NULL);
    EXPECT_EQ(IOConnectSetNotificationPort(connection, 1, setup.port, 0), kIOReturnSuccess);
    mach_vm_address_t address = 0;
    EXPECT_EQ(IOConnectMapMemory(connection, 0, mach_task_self(), &address, &setup.size, kIOMapAnywhere), kIOReturnSuccess);
    setup.queue = reinterpret_cast<IODataQueueMemory *>(address);
    return setup;
}

TEST_F(IOKitConnections, QueueEntriesSignalThePortAndCloseEndsWithTheEndingMessage) {
    QueueSetup setup = SetUpQueue(fConnection);
    ASSERT_NE(setup.queue, nullptr);
    EXPECT_GE(setup.size, 4004u);
    emulator.Fault(fDevice, "post-entry=0a0b0c");
    ASSERT_EQ(IODataQueueWaitForAvailableData(setup.queue, setup.port), kIOReturnSuccess);
    UInt8 entry[16];
    // Holds the buffer's capacity on the way in and the entry's length on the way out.
    UInt32 size = sizeof entry;
    ASSERT_EQ(IODataQueueDequeue(setup.queue, entry, &size), kIOReturnSuccess);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(entry[2], 0x0c);
    EXPECT_EQ(IODataQueueDequeue(setup.queue, entry, &size), kIOReturnUnderrun);

    // Selector 1 makes the driver queue its ending message, a four-byte entry holding 1.
    ASSERT_EQ(IOConnectCallScalarMethod(fConnection, 1, nullptr, 0, nullptr, nullptr), kIOReturnSuccess);
    ASSERT_EQ(IODataQueueWaitForAvailableData(setup.queue, setup.port), kIOReturnSuccess);
    UInt32 word = 0;
    // The first dequeue left 3 here, too little room for the four-byte word.
    size = sizeof word;
    ASSERT_EQ(IODataQueueDequeue(setup.queue, &word, &size), kIOReturnSuccess);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(word, 1u);

    // The mapping outlives the connection until it is unmapped.
    auto address = reinterpret_cast<mach_vm_address_t>(setup.queue);
    ASSERT_EQ(IOServiceClose(fConnection), kIOReturnSuccess);
    EXPECT_FALSE(IODataQueueDataAvailable(setup.queue));
    // Unmapping works once even though the connection is closed; the repeat finds no mapping and
    // is refused.
    EXPECT_EQ(IOConnectUnmapMemory(fConnection, 0, mach_task_self(), address), kIOReturnSuccess);
    EXPECT_EQ(IOConnectUnmapMemory(fConnection, 0, mach_task_self(), address), kIOReturnBadArgument);
    fConnection = 0;
    EXPECT_EQ(mach_port_destroy(mach_task_self(), setup.port), KERN_SUCCESS);
}

TEST_F(IOKitConnections, OversizeEntryIsReportedWithItsSize) {
    QueueSetup setup = SetUpQueue(fConnection);
    std::string hex;
    // Two hex digits make one byte, so 5000 rounds give an entry of 5000 bytes, more than the
    // 4004-byte buffer below.
    for (int i = 0; i < 5000; ++i) hex += "ab";
    emulator.Fault(fDevice, "post-entry=" + hex);
    ASSERT_EQ(IODataQueueWaitForAvailableData(setup.queue, setup.port), kIOReturnSuccess);
    std::vector<UInt8> buffer(4004);
    UInt32 size = 4004;
    EXPECT_EQ(IODataQueueDequeue(setup.queue, buffer.data(), &size), kIOReturnNoSpace);
    EXPECT_EQ(size, 5000u);
    IOConnectUnmapMemory(fConnection, 0, mach_task_self(), reinterpret_cast<mach_vm_address_t>(setup.queue));
    mach_port_destroy(mach_task_self(), setup.port);
}

TEST_F(IOKitConnections, AWaitEndsWhenThePortIsDestroyedOrTheConnectionClosed) {
    QueueSetup setup = SetUpQueue(fConnection);
    IOReturn waited = kIOReturnSuccess;
    // Stays 0 until the waiter has published its thread id, which the main thread spins on.
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = gettid();
        waited = IODataQueueWaitForAvailableData(setup.queue, setup.port);
    });
    while (tid.load() == 0) std::this_thread::yield();
    // The waiter must already be blocked before the port goes. If the port were destroyed first,
    // the wait would answer kIOReturnBadArgument, as the later call on the dead name does, and not
    // kIOReturnAborted.
    ASSERT_TRUE(BlockedInReceive(tid.load()));
    mach_port_destroy(mach_task_self(), setup.port);
    // `waited` is a plain variable, so it may be read only after the join.
    waiter.join();
    EXPECT_EQ(waited, kIOReturnAborted);
    EXPECT_EQ(IODataQueueWaitForAvailableData(setup.queue, setup.port), kIOReturnBadArgument) << "the name is gone";

    // A second port, woken by closing its connection (whether or not the
    // driver's ending message made it into the queue).
    mach_port_t port = IODataQueueAllocateNotificationPort();
    ASSERT_EQ(IOConnectSetNotificationPort(fConnection, 1, port, 0), kIOReturnSuccess);
    // Without this reset the spin below would end at once on the first thread's id.
    tid = 0;
    std::thread second([&] {
        tid = gettid();
        // An ending message may wake the wait with success, so the loop takes the entry out and
        // waits again until the closed connection makes the wait fail.
        while (IODataQueueWaitForAvailableData(setup.queue, port) == kIOReturnSuccess) {
            UInt8 entry[8];
            UInt32 size = sizeof entry;
            IODataQueueDequeue(setup.queue, entry, &size);
        }
    });
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(BlockedInReceive(tid.load()));
    IOServiceClose(fConnection);
    second.join();
    // The thread may dequeue until it is joined, so the queue memory must stay mapped up to here.
    IOConnectUnmapMemory(fConnection, 0, mach_task_self(), reinterpret_cast<mach_vm_address_t>(setup.queue));
    fConnection = 0;
    mach_port_destroy(mach_task_self(), port);
}

TEST_F(IOKitConnections, SettingAPortOfAnotherKindOrMappingAnotherTypeIsRefused) {
    // A service handle is a valid name, but not one of a notification port.
    EXPECT_EQ(IOConnectSetNotificationPort(fConnection, 1, fService, 0), kIOReturnBadArgument);
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    EXPECT_NE(IOConnectMapMemory(fConnection, 3, mach_task_self(), &address, &size, kIOMapAnywhere), kIOReturnSuccess);
    EXPECT_EQ(IOConnectMapMemory(fConnection, 0, mach_task_self(), nullptr, &size, kIOMapAnywhere), kIOReturnBadArgument);
}

}  // namespace

namespace {

// Two threads calling at once (the service's listener and main thread, and
// more): every call gets its own answer.
TEST_F(IOKitConnections, CallsFromSeveralThreadsAtOnceEachGetTheirOwnAnswer) {
    emulator.Set(fDevice, {"input-gain=5", "output-volume=-6"});
    std::atomic<int> wrong{0};
    auto reader = [&](uint64_t id, uint64_t expected) {
        for (int i = 0; i < 200; ++i) {
            uint64_t value = 0;
            uint32_t count = 1;
            // Mismatches from all threads go into one atomic counter, which is checked after both
            // joins.
            if (IOConnectCallScalarMethod(fConnection, 2, &id, 1, &value, &count) != kIOReturnSuccess || value != expected) ++wrong;
        }
    };
    // The volume of -6 is expected as 0xFFFFFFFA: sign-extended to 32 bits, then zero-extended to
    // 64.
    std::thread a(reader, 1002, 5), b(reader, 1003, 0xFFFFFFFA);
    // Service lookups run on the main thread meanwhile, so replies of a different kind overlap
    // with the scalar answers.
    for (int i = 0; i < 100; ++i) {
        auto devices = Matching("IOUSBDevice");
        if (devices.size() != 1) ++wrong;
        ReleaseAll(devices);
    }
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
