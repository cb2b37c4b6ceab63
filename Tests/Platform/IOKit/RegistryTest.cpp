// Registry calls against a private emulator: matching, iterators, names and
// their references, conformance, child and recursive iteration, properties.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "EmulatorFixture.h"
#include "IOKitTestSupport.h"

using namespace IOKitTest;

namespace {

// Checks the registry calls: matching, iterating, class checks, properties and reference counts.
// The tests that use this fixture get an emulator of their own, plug devices into it, look them up
// with Matching and walk the entries below them. A name that comes out of an iterator carries a
// reference, so the caller owes a release for it. FindCantor sorts the entries below a device by
// role, and OwnRequests reads the emulator's client list to show whether a call went over the
// socket. The final test does without the fixture and points the socket variable at a path that
// does not exist.
class IOKitRegistry : public ::testing::Test {
protected:
    CantorTest::EmulatorFixture emulator;

    // Requests the emulator has served on this process's call socket (the
    // fixture's own socket is told apart by its name).
    long OwnRequests() {
        // The spaces on both sides make the match exact: process 12 must not match a line for
        // process 123.
        const std::string pid = " pid=" + std::to_string(getpid()) + " ";
        std::istringstream lines(emulator.Check({"clients"}));
        for (std::string line; std::getline(lines, line);) {
            // The fixture talks to the emulator from this same process, so the pid alone would not
            // single out the client library's socket.
            if (line.find(pid) == std::string::npos || line.find("name=\"emulator-fixture\"") != std::string::npos) continue;
            auto at = line.find(" requests=");
            // Skips the ten characters of the searched text, so that a line with " requests=42 "
            // gives 42; stol stops at the first non-digit.
            if (at != std::string::npos) return std::stol(line.substr(at + 10));
        }
        // Tells "no such line" apart from a count of zero; the caller asserts that the value is
        // not negative before comparing.
        return -1;
    }
};

// The device's entries, found from the device entry down.
struct CantorEntries {
    // Zero marks an entry that was not found, so tests check the ones they need before using them.
    io_object_t device = 0, driver = 0, userClient = 0, audio = 0;
    // Also gives back the device reference that was passed to FindCantor.
    void Release() { ReleaseAll({device, driver, userClient, audio}); }
};

// Takes over the caller's reference to the device, so the caller ends with Release on the result
// and must not release the device as well. The walk below it keeps the first entry of each role
// and releases whatever fits none or comes second.
CantorEntries FindCantor(io_object_t device) {
    CantorEntries found;
    found.device = device;
    io_iterator_t below = 0;
    // EXPECT, since a GoogleTest ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(IORegistryEntryCreateIterator(device, kIOServicePlane, kIORegistryIterateRecursively, &below), KERN_SUCCESS);
    for (io_object_t entry : Drain(below)) {
        std::string cls = ClassOf(entry);
        // The driver and user client are picked by exact class name, the audio entry by
        // conformance, so a subclass of IOAudioDevice is accepted.
        if (cls == "VeltoUsbCantorDriver" && !found.driver)
            found.driver = entry;
        else if (cls == "VeltoUsbCantorUserClientDevice" && !found.userClient)
            found.userClient = entry;
        else if (IOObjectConformsTo(entry, "IOAudioDevice") && !found.audio)
            found.audio = entry;
        else
            IOObjectRelease(entry);
    }
    IOObjectRelease(below);
    return found;
}

TEST_F(IOKitRegistry, MatchingFindsDevicesOfTheClassInPlugOrder) {
    emulator.Plug({.product = 0x3C17, .location = 0x1100});
    // Another vendor and no driver: it still matches by class, but publishes no user client
    // service, which the count further down relies on.
    emulator.Plug({.vendor = 0x1234, .product = 0x0001, .location = 0x2200, .driver = "none"});
    auto devices = Matching("IOUSBDevice");
    ASSERT_EQ(devices.size(), 2u);
    std::vector<SInt32> locations;
    for (io_object_t device : devices) {
        // A Create call returns an owned value, hence the CFRelease at the end of the loop body.
        CFTypeRef value = IORegistryEntryCreateCFProperty(device, CFSTR("locationID"), kCFAllocatorDefault, 0);
        ASSERT_NE(value, nullptr);
        SInt32 location = 0;
        EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &location));
        locations.push_back(location);
        CFRelease(value);
    }
    // Comparing whole vectors checks the order too: the device plugged first comes first.
    EXPECT_EQ(locations, (std::vector<SInt32>{0x1100, 0x2200}));
    EXPECT_EQ(Matching("VeltoUsbCantorUserClientDevice").size(), 1u) << "only the device with the driver publishes it";
    EXPECT_TRUE(Matching("NoSuchClass").empty());
    ReleaseAll(devices);
}

TEST_F(IOKitRegistry, SameEntryHasOneNameWhoseReferencesAddUp) {
    emulator.Plug();
    // Taken before any lookup, so the comparison at the end catches a name left over from an
    // iterator as well as from an entry.
    std::size_t before = Names();
    auto first = Matching("IOUSBDevice");
    auto second = Matching("IOUSBDevice");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    io_object_t device = first[0];
    EXPECT_EQ(second[0], device);
    EXPECT_EQ(SendRefs(device), 2u);
    EXPECT_EQ(IOObjectRetain(device), kIOReturnSuccess);
    EXPECT_EQ(SendRefs(device), 3u);
    // A Mach call and an IOKit release work on the same count. Traced: two lookups give 2, the
    // retain 3, this 2, the next release 1 and the last 0.
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), device), KERN_SUCCESS);
    EXPECT_EQ(IOObjectRelease(device), kIOReturnSuccess);
    EXPECT_EQ(SendRefs(device), 1u);
    EXPECT_EQ(IOObjectRelease(device), kIOReturnSuccess);
    mach_port_urefs_t refs = 0;
    // Asked directly because SendRefs turns a failure into 0 and would hide the invalid-name
    // result.
    EXPECT_EQ(mach_port_get_refs(mach_task_self(), device, MACH_PORT_RIGHT_SEND, &refs), KERN_INVALID_NAME);
    EXPECT_NE(IOObjectRelease(device), kIOReturnSuccess);
    EXPECT_EQ(Names(), before) << "iterators and entries are all given back";
}

TEST_F(IOKitRegistry, MasterPortIsOneNameWithReferences) {
    mach_port_t a = 0, b = 0;
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &a), KERN_SUCCESS);
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &b), KERN_SUCCESS);
    EXPECT_EQ(a, b);
    EXPECT_EQ(SendRefs(a), 2u);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), a), KERN_SUCCESS);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), a), KERN_SUCCESS);
    // Two references were taken and two given back, so the third call finds no such name.
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), a), KERN_INVALID_NAME);
}

TEST_F(IOKitRegistry, ClassesConformAlongTheirChain) {
    emulator.Plug();
    auto devices = Matching("IOUSBDevice");
    ASSERT_EQ(devices.size(), 1u);
    // The device reference moves into this result, which is why the test ends with its Release and
    // not with ReleaseAll on the devices.
    CantorEntries cantor = FindCantor(devices[0]);
    ASSERT_NE(cantor.userClient, 0u);
    ASSERT_NE(cantor.audio, 0u);
    EXPECT_EQ(ClassOf(cantor.device), "IOUSBDevice");
    EXPECT_EQ(ClassOf(cantor.userClient), "VeltoUsbCantorUserClientDevice");
    struct Case {
        io_object_t entry;
        const char *className;
        bool conforms;
    } cases[] = {
        {cantor.device, "IOUSBDevice", true},         {cantor.device, "IOService", true},
        {cantor.device, "IORegistryEntry", true},     {cantor.device, "IOAudioDevice", false},
        {cantor.audio, "IOAudioDevice", true},        {cantor.audio, "IOUSBDevice", false},
        {cantor.userClient, "IOService", true},       {cantor.userClient, "iousbdevice", false},
    };
    // IOObjectConformsTo returns an integer type, so it is turned into a bool before the
    // comparison.
    for (const Case &c : cases) EXPECT_EQ(IOObjectConformsTo(c.entry, c.className) != 0, c.conforms) << ClassOf(c.entry) << " / " << c.className;
    EXPECT_FALSE(IOObjectConformsTo(0x7777, "IOService")) << "an unknown name conforms to nothing";
    cantor.Release();
}

TEST_F(IOKitRegistry, EntriesFromIteratorsKnowTheirClassWithoutAsking) {
    emulator.Plug();
    auto devices = Matching("IOUSBDevice");
    ASSERT_EQ(devices.size(), 1u);
    io_iterator_t below = 0;
    ASSERT_EQ(IORegistryEntryCreateIterator(devices[0], kIOServicePlane, kIORegistryIterateRecursively, &below), KERN_SUCCESS);
    auto entries = Drain(below);
    IOObjectRelease(below);
    // Later lines index into this list, which holds driver, user client and audio device in
    // depth-first order.
    ASSERT_EQ(entries.size(), 3u);
    // Read after the iteration and before the questions, so that a request made by one of the
    // class checks would raise the count.
    const long before = OwnRequests();
    ASSERT_GE(before, 0) << emulator.Check({"clients"});
    EXPECT_TRUE(IOObjectConformsTo(devices[0], "IOService"));
    EXPECT_FALSE(IOObjectConformsTo(entries[0], "IOAudioDevice"));
    EXPECT_TRUE(IOObjectConformsTo(entries[1], "VeltoUsbCantorUserClientDevice"));
    EXPECT_TRUE(IOObjectConformsTo(entries[2], "IOAudioDevice"));
    EXPECT_EQ(ClassOf(entries[0]), "VeltoUsbCantorDriver");
    // An unchanged count shows that the five answers above came from what the process already
    // knew.
    EXPECT_EQ(OwnRequests(), before);
    ReleaseAll(entries);
    ReleaseAll(devices);
}

TEST_F(IOKitRegistry, ChildIteratorListsDirectChildrenOnlyAndRecursiveListsAllDepthFirst) {
    emulator.Plug();
    auto devices = Matching("IOUSBDevice");
    ASSERT_EQ(devices.size(), 1u);
    io_iterator_t children = 0;
    ASSERT_EQ(IORegistryEntryGetChildIterator(devices[0], kIOServicePlane, &children), KERN_SUCCESS);
    std::vector<std::string> childClasses;
    // The references are kept past the loop because the reset check compares against the first of
    // these names.
    auto childEntries = Drain(children);
    for (io_object_t child : childEntries) childClasses.push_back(ClassOf(child));
    // The user client is missing here: it sits below the driver, not directly below the device.
    EXPECT_EQ(childClasses, (std::vector<std::string>{"VeltoUsbCantorDriver", "VeltoUsbCantorAudioDevice"}));
    // An exhausted iterator starts over after a reset.
    IOIteratorReset(children);
    io_object_t again = IOIteratorNext(children);
    // Same entry, same name, but with a further reference, which is released apart from those in
    // childEntries.
    EXPECT_EQ(again, childEntries[0]);
    IOObjectRelease(again);
    IOObjectRelease(children);

    io_iterator_t below = 0;
    ASSERT_EQ(IORegistryEntryCreateIterator(devices[0], kIOServicePlane, kIORegistryIterateRecursively, &below), KERN_SUCCESS);
    std::vector<std::string> all;
    auto belowEntries = Drain(below);
    for (io_object_t entry : belowEntries) all.push_back(ClassOf(entry));
    // Depth first means the driver's child comes before the driver's sibling, so the user client
    // stands between the other two.
    EXPECT_EQ(all, (std::vector<std::string>{"VeltoUsbCantorDriver", "VeltoUsbCantorUserClientDevice", "VeltoUsbCantorAudioDevice"}));
    IOObjectRelease(below);

    io_iterator_t bad = 0;
    // The iterator calls above succeed in the service plane; a different plane name is refused as
    // a bad argument.
    EXPECT_EQ(IORegistryEntryGetChildIterator(devices[0], "IODeviceTree", &bad), kIOReturnBadArgument);
    ReleaseAll(childEntries);
    ReleaseAll(belowEntries);
    ReleaseAll(devices);
}

TEST_F(IOKitRegistry, PropertiesArriveAsTheirCoreFoundationTypes) {
    emulator.Plug({.bcd = 0x0110, .driverType = "Primary"});
    auto devices = Matching("IOUSBDevice");
    ASSERT_EQ(devices.size(), 1u);
    io_object_t device = devices[0];
    struct NumberCase {
        const char *key;
        SInt32 expected;
    } numbers[] = {{"idVendor", 0xE4A2}, {"idProduct", 0x3C17}, {"bcdDevice", 0x0110}};
    for (const NumberCase &c : numbers) {
        CFStringRef key = CFStringCreateWithCString(nullptr, c.key, kCFStringEncodingUTF8);
        CFTypeRef value = IORegistryEntryCreateCFProperty(device, key, kCFAllocatorDefault, 0);
        CFRelease(key);
        ASSERT_NE(value, nullptr) << c.key;
        // The type is asserted before the cast, as CFNumberGetValue must not be given another kind
        // of object.
        ASSERT_EQ(CFGetTypeID(value), CFNumberGetTypeID()) << c.key;
        // 32 bits are needed for the vendor: 0xE4A2 is 58530, which a signed 16-bit number would
        // show as -7006.
        SInt32 number = 0;
        EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number));
        EXPECT_EQ(number, c.expected) << c.key;
        CFRelease(value);
    }
    EXPECT_EQ(StringProperty(device, "IOClass"), "IOUSBDevice");
    EXPECT_EQ(IORegistryEntryCreateCFProperty(device, CFSTR("NoSuchKey"), kCFAllocatorDefault, 0), nullptr);
    // A null key gives the same null result as an unknown one.
    EXPECT_EQ(IORegistryEntryCreateCFProperty(device, nullptr, kCFAllocatorDefault, 0), nullptr);

    // Filled with a dictionary the caller owns and must release.
    CFMutableDictionaryRef all = nullptr;
    ASSERT_EQ(IORegistryEntryCreateCFProperties(device, &all, kCFAllocatorDefault, 0), KERN_SUCCESS);
    EXPECT_TRUE(CFDictionaryContainsKey(all, CFSTR("idVendor")));
    CFRelease(all);
    ReleaseAll(devices);
}

TEST_F(IOKitRegistry, SearchFindsTheDriverTypeBelowTheDeviceOnlyWhenRecursive) {
    emulator.Plug({.driverType = "primary"});
    auto devices = Matching("IOUSBDevice");
    ASSERT_EQ(devices.size(), 1u);
    // With no options the search stays at the device entry, which lacks this key; the recursive
    // search below goes on to its descendants.
    CFTypeRef flat = IORegistryEntrySearchCFProperty(devices[0], kIOServicePlane, CFSTR("VeltoDriverType"), kCFAllocatorDefault, 0);
    EXPECT_EQ(flat, nullptr);
    CFTypeRef deep = IORegistryEntrySearchCFProperty(devices[0], kIOServicePlane, CFSTR("VeltoDriverType"), kCFAllocatorDefault,
                                                     kIORegistryIterateRecursively);
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(CFStringToStdString(static_cast<CFStringRef>(deep)), "primary") << "published as given, letter case kept";
    CFRelease(deep);
    ReleaseAll(devices);
}

TEST_F(IOKitRegistry, SetPropertiesReachesOnlyTheUserClientService) {
    emulator.Plug();
    auto services = Matching("VeltoUsbCantorUserClientDevice");
    auto devices = Matching("IOUSBDevice");
    ASSERT_EQ(services.size(), 1u);
    CFMutableDictionaryRef message = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    SInt32 id = 7;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &id);
    CFDictionarySetValue(message, CFSTR("MessageId"), number);
    // The dictionary's value callbacks retained the number, so the local reference can go at once.
    CFRelease(number);
    EXPECT_EQ(IORegistryEntrySetCFProperties(services[0], message), kIOReturnSuccess);
    // The very message the service accepted is refused by the device, so the kind of entry
    // decides, not the content.
    EXPECT_EQ(IORegistryEntrySetCFProperties(devices[0], message), kIOReturnUnsupported);
    // Sent to the entry that does accept properties, so the refusal comes from the value's type.
    EXPECT_EQ(IORegistryEntrySetCFProperties(services[0], CFSTR("not a dictionary")), kIOReturnBadArgument);
    CFRelease(message);
    auto lines = emulator.Calls(0, "set-properties");
    ASSERT_FALSE(lines.empty());
    // Checks that the content arrived at the emulator, not merely that the call returned success.
    EXPECT_NE(lines.front().find("MessageId"), std::string::npos) << lines.front();
    ReleaseAll(services);
    ReleaseAll(devices);
}

TEST_F(IOKitRegistry, RemovedEntryKeepsItsNameButAnswersNothing) {
    auto id = emulator.Plug();
    auto devices = Matching("IOUSBDevice");
    ASSERT_EQ(devices.size(), 1u);
    emulator.Unplug(id);
    // The lookup ran while the device was present; the read comes after its removal, so the held
    // name is valid but has no entry behind it.
    EXPECT_EQ(IORegistryEntryCreateCFProperty(devices[0], CFSTR("idVendor"), kCFAllocatorDefault, 0), nullptr);
    EXPECT_EQ(SendRefs(devices[0]), 1u);
    EXPECT_TRUE(Matching("IOUSBDevice").empty());
    // Removal of the device does not give back the caller's reference; that remains the caller's
    // duty.
    ReleaseAll(devices);
}

TEST(IOKitWithoutEmulator, MasterPortFailsWhenNoEmulatorAnswers) {
    const char *saved = std::getenv("CANTOR_EMULATOR_SOCKET");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string previous = saved ? saved : "";
    setenv("CANTOR_EMULATOR_SOCKET", "/nonexistent/cantor-test.sock", 1);
    mach_port_t master = 0;
    // EXPECT rather than ASSERT, so that a failure still reaches the lines restoring the
    // environment for later tests.
    EXPECT_NE(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
    io_iterator_t iterator = 0;
    EXPECT_NE(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOUSBDevice"), &iterator), KERN_SUCCESS);
    // Tells an unset variable apart from one that was set, so the environment ends exactly as it
    // began.
    if (saved)
        setenv("CANTOR_EMULATOR_SOCKET", previous.c_str(), 1);
    else
        unsetenv("CANTOR_EMULATOR_SOCKET");
}

}  // namespace
