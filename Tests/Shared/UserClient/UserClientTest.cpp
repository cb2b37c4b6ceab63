// The user-client connection: results without a connection, Connect:: and
// its failures, the driver calls with the scalar width of this build, and
// the mended reconnect.
#include "DriverLinkTestSupport.h"
#include "VeltoShDrCantorUsbUserClient.h"

#include <cstring>

using namespace DriverLinkTest;
using namespace IOKitTest;

namespace {

// Exercises one client object against an emulated driver: without a connection, through both forms
// of Connect, and through the property, record and message calls. Results are checked from two
// sides, the code returned to the caller and the calls the emulator logged for the device. Leaks
// are found by comparing the number of port names before and after, so the first count has to be
// taken once the device is plugged and any entry the test holds is looked up. The last tests cover
// a registry lookup that needs no connection and the port and queue set up for notifications.
constexpr const char *kUserClientClass = "VeltoUsbCantorUserClientDevice";

class BUILD_SUITE(UserClient) : public DriverLink {
protected:
    // The client is created after the emulator and clock of the base class and destroyed before
    // them, so a destructor that closes a connection still reaches the emulator.
    NSRef<VeltoShDrCantorUsbUserClient> client{NSAlloc<VeltoShDrCantorUsbUserClient>()->init()};

    // The registry entry of the USB device at the location (the caller
    // releases it), or 0.
    static io_object_t DeviceAt(std::uint32_t location) {
        io_object_t found = IO_OBJECT_NULL;
        // Every object in the list carries a reference. One match is kept for the caller; the
        // rest, a second match included, are released in the else branch.
        for (io_object_t device : Matching("IOUSBDevice")) {
            // A missing property is null and counts as no match; one that exists is owned here and
            // released below.
            CFTypeRef property = IORegistryEntryCreateCFProperty(device, CFSTR("locationID"), kCFAllocatorDefault, 0);
            SInt32 value = 0;
            if (!found && property && CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt32Type, &value) &&
                static_cast<std::uint32_t>(value) == location)
                found = device;
            else
                IOObjectRelease(device);
            if (property) CFRelease(property);
        }
        return found;
    }
};

TEST_F(BUILD_SUITE(UserClient), WithoutConnectionEveryCallIsOfflineAndTouchesNoOutput) {
    UInt32 value = 77;
    UcMsgData data;
    // Filling each byte with 0x5A makes value 0x5A5A5A5A, so a call that cleared or filled it
    // would show.
    std::memset(&data, 0x5A, sizeof data);
    EXPECT_EQ(client->GetProperty(1, nullptr), kIOReturnBadArgument) << "the output test comes first";
    EXPECT_EQ(client->GetData(1, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(client->GetProperty(1, &value), kIOReturnOffline);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(client->GetData(1, &data), kIOReturnOffline);
    EXPECT_EQ(data.value, 0x5A5A5A5Au);
    EXPECT_EQ(client->SetData(1, &data), kIOReturnOffline);
    EXPECT_EQ(client->SetProperty(1004, 1), kIOReturnOffline);
    EXPECT_EQ(client->SendMessage(3), kIOReturnOffline);
    EXPECT_EQ(client->Open(), kIOReturnOffline);
    EXPECT_EQ(client->Close(), kIOReturnOffline);
    EXPECT_NE(client->Disconnect(), kIOReturnSuccess) << "closing handle 0 fails";
    EXPECT_EQ(client->GetConnection(), 0u);
}

TEST_F(BUILD_SUITE(UserClient), ConnectWithoutListenerWaitsTwelveTicksEvenWhenNoServiceExists) {
    EXPECT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnError);
    ASSERT_EQ(clock.Pauses().size(), 1u);
    // Twelve ticks of 1/60 second are 0.2 s, or 200000000 ns.
    EXPECT_EQ(clock.Pauses()[0], std::chrono::nanoseconds(200000000));
    EXPECT_EQ(client->GetConnection(), 0u);
    EXPECT_EQ(client->Connect("NoSuchClass", nullptr), kIOReturnError);
    EXPECT_EQ(client->Connect(nullptr, nullptr), kIOReturnError);
}

TEST_F(BUILD_SUITE(UserClient), RefusedOpenLeavesNoConnection) {
    auto id = emulator.Plug();
    emulator.Fault(id, "refuse-open");
    std::size_t names = Names();
    EXPECT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnError);
    EXPECT_EQ(client->GetConnection(), 0u);
    // The connection already existed when the driver refused, so Connect has to close it itself
    // before it reports the error.
    EXPECT_EQ(emulator.Calls(id, "service-close").size(), 1u);
    EXPECT_EQ(Names(), names) << "the service, iterator, master port and connection are all given back";
}

TEST_F(BUILD_SUITE(UserClient), DriverCallsCarryTheScalarsOfThisBuild) {
    auto id = emulator.Plug({.firmware = 0x0102});
    ASSERT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnSuccess);
    EXPECT_NE(client->GetConnection(), 0u);
    // Connect itself has sent selector 0 to the driver, before the test makes a call of its own.
    auto open = CallsOf(emulator, id, 0);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(Contains(open[0], std::string("via=") + ScalarEntryPoint())) << open[0];

    UInt32 firmware = 0;
    EXPECT_EQ(client->GetProperty(1, &firmware), kIOReturnSuccess);
    EXPECT_EQ(firmware, 0x0102u);
    // -656 travels as its 32-bit pattern 0xFFFFFD70. In the 64-bit build the upper half of the
    // scalar is zero, not a continued sign: 0x00000000fffffd70.
    EXPECT_EQ(client->SetProperty(1004, static_cast<UInt32>(-656)), kIOReturnSuccess);
    auto set = CallsOf(emulator, id, 3);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(Contains(set[0], "scalars=" + Scalar(1004) + "," + Scalar(0xFFFFFD70))) << set[0];
    UInt32 mix = 0;
    EXPECT_EQ(client->GetProperty(1004, &mix), kIOReturnSuccess);
    EXPECT_EQ(mix, 0xFFFFFD70u);
    EXPECT_EQ(emulator.GetMixer(id).monitorMix, -656);

    UInt32 untouched = 9;
    EXPECT_EQ(client->GetProperty(4711, &untouched), kIOReturnBadArgument) << "the driver's answer comes back as it is";
    EXPECT_EQ(untouched, 9u);
    EXPECT_EQ(client->SendMessage(0x10), kIOReturnSuccess);
    EXPECT_TRUE(Contains(CallsOf(emulator, id, 6).back(), "scalars=" + Scalar(0x10)));
}

TEST_F(BUILD_SUITE(UserClient), DataRecordsTravelWhole) {
    auto id = emulator.Plug();
    ASSERT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnSuccess);
    UcMsgData out{};
    out.header.msgId = 0x11223344;
    out.value = 0xFFFFFFFF;
    // Different values in the 64 bytes make a shifted or cut record visible.
    for (int i = 0; i < 64; ++i) out.data[i] = static_cast<UInt8>(i);
    EXPECT_EQ(client->SetData(5, &out), kIOReturnSuccess);
    UcMsgData in{};
    EXPECT_EQ(client->GetData(5, &in), kIOReturnSuccess);
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
    auto set = CallsOf(emulator, id, 3);
    ASSERT_FALSE(set.empty());
    // The record goes out with the property number as its one scalar. msgId 0x11223344 is logged
    // low byte first as 44332211, then value as ffffffff, then the first data bytes 00 and 01.
    EXPECT_TRUE(Contains(set.back(), "scalars=" + Scalar(5) + " struct=44332211ffffffff0001")) << set.back();
}

TEST_F(BUILD_SUITE(UserClient), DisconnectClosesAndACallAfterUnplugFails) {
    auto id = emulator.Plug();
    ASSERT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnSuccess);
    // The connection stays recorded after the unplug, so a call still goes out and comes back with
    // no device; after Disconnect the same call reports offline instead.
    emulator.Unplug(id);
    UInt32 rate = 0;
    EXPECT_EQ(client->GetProperty(1005, &rate), kIOReturnNoDevice) << "a lost connection shows as a failing read";
    EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
    EXPECT_EQ(client->GetConnection(), 0u);
    EXPECT_EQ(client->GetProperty(1005, &rate), kIOReturnOffline);
}

TEST_F(BUILD_SUITE(UserClient), DestroyingAConnectedClientWithoutListenerClosesItsConnection) {
    auto id = emulator.Plug();
    ASSERT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnSuccess);
    // Taken while connected, so the count must fall when the client goes.
    std::size_t names = Names();
    client = NSRef<VeltoShDrCantorUsbUserClient>();
    EXPECT_EQ(emulator.Calls(id, "service-close").size(), 1u) << "the connection was closed, not leaked";
    EXPECT_LT(Names(), names);
}

TEST_F(BUILD_SUITE(UserClient), ConnectOnAConnectedObjectClosesTheRecordedConnectionFirst) {
    auto id = emulator.Plug();
    ASSERT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnSuccess);
    // This count includes one open connection; if the second Connect kept the first one open, the
    // count would be higher afterwards.
    std::size_t names = Names();
    ASSERT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnSuccess);
    EXPECT_EQ(emulator.Calls(id, "service-close").size(), 1u) << "the first connection was closed, not leaked";
    EXPECT_EQ(Names(), names);
    EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
}

// The form that searches below a registry entry, with three devices
// attached: two Cantors with their drivers and one without a driver.
struct BelowCase {
    const char *name;
    int device;  // index into the plugged devices; -1: no entry at all
    // May be null, which must give an error rather than match any class.
    const char *className;
    int connectsTo;  // index of the device whose user client is opened; -1: none
};
void PrintTo(const BelowCase &c, std::ostream *os) { *os << c.name; }

class BUILD_SUITE(UserClientBelow) : public BUILD_SUITE(UserClient), public ::testing::WithParamInterface<BelowCase> {};

TEST_P(BUILD_SUITE(UserClientBelow), ConnectsToTheUserClientOfThatDeviceOnly) {
    const BelowCase &c = GetParam();
    const std::uint32_t locations[] = {0x14100000, 0x14200000, 0x14300000};
    std::uint64_t ids[] = {emulator.Plug({.location = locations[0]}), emulator.Plug({.location = locations[1]}),
                           emulator.Plug({.location = locations[2], .driver = "none"})};
    io_object_t entry = c.device >= 0 ? DeviceAt(locations[c.device]) : IO_OBJECT_NULL;
    // A device that DeviceAt failed to find would turn its case into NoEntry, so that is ruled out
    // first.
    ASSERT_EQ(c.device >= 0, entry != IO_OBJECT_NULL);
    // Taken after the lookup, so the test's own entry is in the count both before and after.
    std::size_t names = Names();

    IOReturn result = client->Connect(entry, c.className, nullptr);
    ASSERT_EQ(clock.Pauses().size(), 1u) << "the pause of a connection without listener";
    // With connectsTo at -1 no index matches, so no device may have been opened.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(emulator.Calls(ids[i], "service-open").size(), i == c.connectsTo ? 1u : 0u) << "device " << i;
    if (c.connectsTo < 0) {
        EXPECT_EQ(result, kIOReturnError);
        EXPECT_EQ(client->GetConnection(), 0u);
        EXPECT_EQ(Names(), names) << "the iterator and the entries it yielded are given back";
    } else {
        ASSERT_EQ(result, kIOReturnSuccess);
        EXPECT_EQ(CallsOf(emulator, ids[c.connectsTo], 0).size(), 1u) << "Open sent to the same device";
        EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
        EXPECT_EQ(Names(), names);
    }
    // Connect leaves the entry's reference with the caller.
    if (entry) IOObjectRelease(entry);
}

// SecondCantor is the case that tells this form from the search by class, which would open the
// first device. DeviceWithoutDriver shows that the search stays below the given entry: two other
// devices do have a user client, yet neither is opened.
BUILD_INSTANTIATE_TEST_SUITE_P(Driver, BUILD_SUITE(UserClientBelow),
                               ::testing::Values(BelowCase{"FirstCantor", 0, kUserClientClass, 0},
                                                 BelowCase{"SecondCantor", 1, kUserClientClass, 1},
                                                 BelowCase{"DeviceWithoutDriver", 2, kUserClientClass, -1},
                                                 BelowCase{"OtherClass", 1, "NoSuchClass", -1},
                                                 BelowCase{"NoClass", 1, nullptr, -1},
                                                 BelowCase{"NoEntry", -1, kUserClientClass, -1}),
                               [](const auto &info) { return std::string(info.param.name); });

TEST_F(BUILD_SUITE(UserClient), ClassFormStillTakesTheFirstUserClientOfTheRegistry) {
    auto first = emulator.Plug({.location = 0x14100000});
    auto second = emulator.Plug({.location = 0x14200000});
    ASSERT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnSuccess);
    EXPECT_EQ(emulator.Calls(first, "service-open").size(), 1u);
    EXPECT_EQ(emulator.Calls(second, "service-open").size(), 0u);
    // The entry form closes that connection before it opens the other one.
    io_object_t entry = DeviceAt(0x14200000);
    ASSERT_NE(entry, IO_OBJECT_NULL);
    ASSERT_EQ(client->Connect(entry, kUserClientClass, nullptr), kIOReturnSuccess);
    EXPECT_EQ(emulator.Calls(first, "service-close").size(), 1u);
    EXPECT_EQ(emulator.Calls(second, "service-open").size(), 1u);
    EXPECT_EQ(client->Disconnect(), kIOReturnSuccess);
    IOObjectRelease(entry);
}

TEST_F(BUILD_SUITE(UserClient), RegistryEntryPropertyIsAutoreleased) {
    emulator.Plug();
    // The value belongs to this pool and is valid until the pool is released, so the test does not
    // release it. The client is not connected; the lookup goes to the registry by class name.
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    CFTypeRef value = client->getRegistryEntryProperty(CFSTR("IOClass"), kUserClientClass);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(CFStringToStdString(static_cast<CFStringRef>(value)), kUserClientClass);
    EXPECT_EQ(client->getRegistryEntryProperty(CFSTR("NoSuchKey"), kUserClientClass), nullptr);
    EXPECT_EQ(client->getRegistryEntryProperty(CFSTR("IOClass"), "NoSuchClass"), nullptr);
    pool->release();
}

TEST_F(BUILD_SUITE(UserClient), AllocateMachPortRefusesMissingArguments) {
    mach_port_t port = 0;
    IODataQueueMemory *queue = nullptr;
    UInt32 size = 0;
    // One argument is missing in each call. 0x1234 is no connection the test opened, so the
    // refusal must come from the argument check and not from the driver.
    EXPECT_EQ(AllocateMachPort(0, 1, &port, &queue, &size), kIOReturnBadArgument);
    EXPECT_EQ(AllocateMachPort(0x1234, 1, nullptr, &queue, &size), kIOReturnBadArgument);
    EXPECT_EQ(AllocateMachPort(0x1234, 1, &port, nullptr, &size), kIOReturnBadArgument);
    EXPECT_EQ(AllocateMachPort(0x1234, 1, &port, &queue, nullptr), kIOReturnBadArgument);
}

TEST_F(BUILD_SUITE(UserClient), AllocateMachPortDestroysItsPortWhenALaterStepFails) {
    emulator.Plug();
    ASSERT_EQ(client->Connect(kUserClientClass, nullptr), kIOReturnSuccess);
    std::size_t names = Names();
    mach_port_t port = 0;
    IODataQueueMemory *queue = nullptr;
    UInt32 size = 0;
    // The type is refused after the port was made, so an unchanged name count means the port was
    // destroyed again.
    EXPECT_NE(AllocateMachPort(client->GetConnection(), 7, &port, &queue, &size), kIOReturnSuccess) << "no notification type 7";
    EXPECT_EQ(Names(), names);
    ASSERT_EQ(AllocateMachPort(client->GetConnection(), 1, &port, &queue, &size), kIOReturnSuccess);
    EXPECT_GE(size, 4004u);
    // On success the queue mapping and the port belong to the caller. The mapping is undone
    // through the connection, so this comes before Disconnect.
    IOConnectUnmapMemory(client->GetConnection(), 0, mach_task_self(), reinterpret_cast<mach_vm_address_t>(queue));
    mach_port_destroy(mach_task_self(), port);
    client->Disconnect();
}

}  // namespace
