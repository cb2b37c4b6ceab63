#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "UsbReset.h"
#include "UsbTestbed.h"

using namespace CantorHostMachine;

TEST(UsbReset, ResetsThroughTheDevicesNodeAndReportsFailures) {
    TestSupport::UsbTestbed testbed;
    testbed.AddUsbDevice({});
    std::atomic<int> resets{0};
    std::atomic<int> answer{0};
    testbed.HandleResets("/dev/bus/usb/001/005", [&] {
        ++resets;
        return answer.load();
    });
    EXPECT_EQ(ResetUsbDevice("/dev/bus/usb/001/005"), 0);
    EXPECT_EQ(resets, 1);
    answer = ENODEV;  // the device went away meanwhile
    EXPECT_EQ(ResetUsbDevice("/dev/bus/usb/001/005"), -ENODEV);
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(ResetUsbDevice("/dev/bus/usb/001/099"), -ENOENT);
    EXPECT_EQ(ResetUsbDevice(""), -ENODEV);
}
