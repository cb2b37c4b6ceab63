/*
 * Checks that a permission change on a watched node makes the watch's descriptor readable, and
 * that Changed() then names the node. The nodes are those of a simulated testbed, which must exist
 * before they are watched.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include "NodeWatch.h"
#include "UsbTestbed.h"

using namespace CantorHostMachine;

TEST(NodeWatch, TellsWhenAControlDevicesPermissionsAreApplied) {
    TestSupport::UsbTestbed testbed;
    auto usb = testbed.AddUsbDevice({});
    testbed.AddCard(usb, 0);
    testbed.AddCard(usb, 1);
    NodeWatch watch;
    ASSERT_TRUE(watch.Watch("/dev/snd/controlC0"));
    ASSERT_TRUE(watch.Watch("/dev/snd/controlC1"));
    EXPECT_TRUE(watch.Changed().empty());
    // udev applying the seat's permissions, as this process sees the testbed.
    ASSERT_EQ(chmod("/dev/snd/controlC0", 0660), 0);
    pollfd descriptor{watch.Descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&descriptor, 1, 20000), 1);
    EXPECT_EQ(watch.Changed(), std::vector<std::string>{"/dev/snd/controlC0"});
    // controlC0 is changed again below, before controlC1, yet only controlC1 may be reported.
    watch.Forget("/dev/snd/controlC0");
    ASSERT_EQ(chmod("/dev/snd/controlC0", 0600), 0);
    ASSERT_EQ(chmod("/dev/snd/controlC1", 0600), 0);
    ASSERT_EQ(poll(&descriptor, 1, 20000), 1);
    EXPECT_EQ(watch.Changed(), std::vector<std::string>{"/dev/snd/controlC1"});
    // An empty path cannot be watched and is refused.
    EXPECT_FALSE(watch.Watch(""));
}
