// The USB device plug-in: creation, QueryInterface, open/close with
// exclusive access, re-enumeration, and the teardown results with the
// service reference the teardown consumes.
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/usb/IOUSBLib.h>
#include <gtest/gtest.h>

#include "EmulatorFixture.h"
#include "IOKitTestSupport.h"

using namespace IOKitTest;

namespace {

// Checks the plug-in through which a client opens and controls a USB device. SetUp plugs one
// device and keeps the single service reference that Matching returned. Create makes a plug-in for
// that service, and Query asks the plug-in for the device interface on which the tests make their
// calls. At the end the device interface is released before the plug-in is destroyed. That last
// step can consume a reference to fDevice, so the tests count the references or retain the service
// beforehand.
class IOKitPlugIns : public ::testing::Test {
protected:
    void SetUp() override {
        // The device has to be plugged before the lookup, since Matching lists what is present at
        // that moment.
        fId = emulator.Plug();
        auto devices = Matching("IOUSBDevice");
        ASSERT_EQ(devices.size(), 1u);
        fDevice = devices[0];
    }
    void TearDown() override {
        // A teardown may have consumed the last reference already; SendRefs then reads 0 and a
        // further release would hit a name that is gone.
        if (SendRefs(fDevice) > 0) IOObjectRelease(fDevice);
    }
    IOCFPlugInInterface **Create() {
        IOCFPlugInInterface **plugIn = nullptr;
        SInt32 score = -1;
        // EXPECT is used because a GoogleTest ASSERT cannot appear in a function that returns a
        // value. On failure the caller gets whatever plugIn holds, which starts as null.
        EXPECT_EQ(IOCreatePlugInInterfaceForService(fDevice, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score),
                  kIOReturnSuccess);
        return plugIn;
    }
    IOUSBDeviceInterface187 **Query(IOCFPlugInInterface **plugIn) {
        IOUSBDeviceInterface187 **device = nullptr;
        // QueryInterface hands out a reference of its own, so the caller releases the device
        // interface separately from the plug-in.
        EXPECT_EQ((*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID187), reinterpret_cast<LPVOID *>(&device)), S_OK);
        return device;
    }

    CantorTest::EmulatorFixture emulator;
    std::uint64_t fId = 0;
    io_service_t fDevice = 0;
};

TEST_F(IOKitPlugIns, DeviceInterfaceOpensClosesAndReadsTheDevice) {
    IOCFPlugInInterface **plugIn = Create();
    ASSERT_NE(plugIn, nullptr);
    EXPECT_EQ(SendRefs(fDevice), 1u) << "making the plug-in adds no reference";
    IOUSBDeviceInterface187 **device = Query(plugIn);
    ASSERT_NE(device, nullptr);
    UInt16 vendor = 0;
    EXPECT_EQ((*device)->GetDeviceVendor(device, &vendor), kIOReturnSuccess);
    EXPECT_EQ(vendor, 0xE4A2);
    EXPECT_EQ((*device)->USBDeviceOpen(device), kIOReturnSuccess);
    EXPECT_EQ((*device)->USBDeviceOpen(device), kIOReturnExclusiveAccess) << "one open per device";
    EXPECT_EQ((*device)->USBDeviceClose(device), kIOReturnSuccess);
    // The first close ended the single open, so a second one finds nothing to close.
    EXPECT_EQ((*device)->USBDeviceClose(device), kIOReturnNotOpen);
    (*device)->Release(device);
    EXPECT_EQ(IODestroyPlugInInterface(plugIn), kIOReturnSuccess);
    // SetUp held one reference and Create added none, so the consumed one was the last: 1 - 1 = 0.
    EXPECT_EQ(SendRefs(fDevice), 0u) << "the teardown consumed the service reference";
    EXPECT_FALSE(emulator.Calls(fId, "device-open").empty());
}

TEST_F(IOKitPlugIns, DeviceHeldByAnotherClientAnswersExclusiveAccess) {
    // Set before the open, the fault makes the emulator act as if another client had the device;
    // clearing it lets the same interface open without being made again.
    emulator.Fault(fId, "hold-open=30");
    IOCFPlugInInterface **plugIn = Create();
    IOUSBDeviceInterface187 **device = Query(plugIn);
    EXPECT_EQ((*device)->USBDeviceOpen(device), kIOReturnExclusiveAccess);
    emulator.Fault(fId, "clear");
    EXPECT_EQ((*device)->USBDeviceOpen(device), kIOReturnSuccess);
    (*device)->USBDeviceClose(device);
    (*device)->Release(device);
    // Raises the count from 1 to 2, so the teardown consumes one and TearDown still has one to
    // release.
    IOObjectRetain(fDevice);
    IODestroyPlugInInterface(plugIn);
}

TEST_F(IOKitPlugIns, ReEnumerationNeedsTheOpenAndBringsTheDeviceBackAsANewEntry) {
    IOCFPlugInInterface **plugIn = Create();
    IOUSBDeviceInterface187 **device = Query(plugIn);
    // Tried before the open on purpose: the refusal depends on the missing open, as the same call
    // succeeds two lines further down.
    EXPECT_EQ((*device)->USBDeviceReEnumerate(device, 0), kIOReturnNotOpen);
    ASSERT_EQ((*device)->USBDeviceOpen(device), kIOReturnSuccess);
    ASSERT_EQ((*device)->USBDeviceReEnumerate(device, 0), kIOReturnSuccess);
    auto back = Matching("IOUSBDevice");
    ASSERT_EQ(back.size(), 1u);
    // The old reference is still held, so both names exist at once and can be compared.
    EXPECT_NE(back[0], fDevice) << "a new entry has a new name";
    ReleaseAll(back);
    // The interface still belongs to the entry that went away, so the close reports a missing
    // device even though the hardware is back.
    EXPECT_EQ((*device)->USBDeviceClose(device), kIOReturnNoDevice);
    (*device)->Release(device);
    IOObjectRetain(fDevice);
    EXPECT_EQ(IODestroyPlugInInterface(plugIn), kIOReturnSuccess);
    // The refused call and the successful one are both in the emulator's record, hence two.
    EXPECT_EQ(emulator.Calls(fId, "reenumerate").size(), 2u);
}

TEST_F(IOKitPlugIns, TeardownResultsAndTheReferenceTheyConsume) {
    struct Case {
        const char *fault;
        IOReturn result;
        mach_port_urefs_t refsAfter;  // of the two held before the teardown
    } cases[] = {
        {"destroy-plugin=no-device", kIOReturnNoDevice, 1},
        {"destroy-plugin=not-open", kIOReturnNotOpen, 1},
        {"destroy-plugin=error", kIOReturnError, 2},
    };
    for (const Case &c : cases) {
        emulator.Fault(fId, c.fault);
        IOCFPlugInInterface **plugIn = Create();
        // One reference from SetUp plus this one makes the two that refsAfter is measured against.
        // With no-device and not-open one is consumed, leaving 1; with error both remain.
        IOObjectRetain(fDevice);
        EXPECT_EQ(IODestroyPlugInInterface(plugIn), c.result) << c.fault;
        EXPECT_EQ(SendRefs(fDevice), c.refsAfter) << c.fault;
        while (SendRefs(fDevice) > 1) IOObjectRelease(fDevice);
    }
}

TEST_F(IOKitPlugIns, OtherServicesTypesAndInterfacesAreRefused) {
    IOCFPlugInInterface **plugIn = nullptr;
    SInt32 score = 0;
    auto services = Matching("VeltoUsbCantorUserClientDevice");
    EXPECT_EQ(IOCreatePlugInInterfaceForService(services[0], kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score),
              kIOReturnUnsupported);
    EXPECT_EQ(plugIn, nullptr);
    ReleaseAll(services);
    // An interface ID passed where the plug-in type belongs must be turned down too.
    EXPECT_NE(IOCreatePlugInInterfaceForService(fDevice, kIOUSBDeviceInterfaceID187, kIOCFPlugInInterfaceID, &plugIn, &score), kIOReturnSuccess);
    EXPECT_NE(IOCreatePlugInInterfaceForService(fDevice, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score),
              kIOReturnSuccess) << "a device is no interface";

    plugIn = Create();
    // Starts as a non-null marker, so the null check below shows that a failed query clears the
    // output instead of leaving it untouched.
    LPVOID wrong = reinterpret_cast<LPVOID>(1);
    EXPECT_EQ((*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID183), &wrong), E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
    IOObjectRetain(fDevice);
    IODestroyPlugInInterface(plugIn);
}

}  // namespace
