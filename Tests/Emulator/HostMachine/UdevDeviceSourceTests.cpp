#include <gtest/gtest.h>
#include <libudev.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "UdevDeviceSource.h"
#include "UsbTestbed.h"

using namespace CantorHostMachine;
using TestSupport::TestUsbDevice;
using TestSupport::UsbTestbed;

namespace {

struct Recorder : UdevDeviceSource::Events {
    std::vector<std::string> lines;
    std::vector<UsbDeviceInfo> arrived;
    void DeviceArrived(const UsbDeviceInfo &device) override {
        arrived.push_back(device);
        lines.push_back("arrived " + device.name + (device.card ? " card " + std::to_string(*device.card) : ""));
    }
    void DeviceGone(const std::string &syspath) override { lines.push_back("gone " + syspath.substr(syspath.rfind('/') + 1)); }
    void CardBound(const std::string &syspath, int card) override {
        lines.push_back("card " + std::to_string(card) + " bound to " + syspath.substr(syspath.rfind('/') + 1));
    }
    void CardUnbound(const std::string &syspath, int card) override {
        lines.push_back("card " + std::to_string(card) + " unbound from " + syspath.substr(syspath.rfind('/') + 1));
    }
};

class UdevDeviceSourceTest : public ::testing::Test {
protected:
    UdevDeviceSourceTest()
        : fSource([](std::uint16_t vendor, std::uint16_t product) { return vendor == 0xE4A2 && product == 0x3C17; },
                  [this](const std::string &line) { fLog.push_back(line); }) {}

    void Start() {
        std::string error;
        ASSERT_TRUE(fSource.Start(fEvents, error)) << error;
    }
    // Dispatches events until `count` lines were recorded (generous bound: a
    // loaded machine may take a while to deliver).
    void WaitForLines(std::size_t count) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fEvents.lines.size() < count && std::chrono::steady_clock::now() < until) {
            pollfd descriptor{fSource.Descriptor(), POLLIN, 0};
            if (poll(&descriptor, 1, 200) > 0) fSource.Dispatch(fEvents);
        }
        ASSERT_GE(fEvents.lines.size(), count) << ::testing::PrintToString(fEvents.lines);
    }
    // Lets every event sent so far arrive: a marker device's add, which the
    // testbed sends after them on the same path, is seen last.
    void Settle() {
        TestUsbDevice marker;
        marker.sysname = "9-9." + std::to_string(++fMarkers);
        marker.devnum = std::to_string(100 + fMarkers);
        auto before = fEvents.lines.size();
        auto path = fTestbed.AddUsbDevice(marker);
        WaitForLines(before + 1);
        ASSERT_EQ(fEvents.lines.back(), "arrived " + marker.sysname);
        fEvents.lines.pop_back();
        fEvents.arrived.pop_back();
        fMarkerPaths.push_back(path);
    }

    UsbTestbed fTestbed;
    std::vector<std::string> fLog;
    Recorder fEvents;
    UdevDeviceSource fSource;
    int fMarkers = 0;
    std::vector<std::string> fMarkerPaths;
};

}  // namespace

TEST(UmockdevTestbed, ALibudevMonitorReceivesTheTestbedsAddAndRemoveEvents) {
    UsbTestbed testbed;
    udev *u = udev_new();
    ASSERT_NE(u, nullptr);
    udev_monitor *monitor = udev_monitor_new_from_netlink(u, "udev");
    ASSERT_NE(monitor, nullptr);
    ASSERT_EQ(udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device"), 0);
    ASSERT_EQ(udev_monitor_enable_receiving(monitor), 0);
    auto path = testbed.AddUsbDevice({});
    testbed.Remove(path);
    std::vector<std::string> actions;
    while (actions.size() < 2) {
        pollfd descriptor{udev_monitor_get_fd(monitor), POLLIN, 0};
        if (poll(&descriptor, 1, 20000) <= 0) break;
        if (udev_device *device = udev_monitor_receive_device(monitor)) {
            actions.push_back(std::string(udev_device_get_action(device)) + " " + udev_device_get_syspath(device));
            udev_device_unref(device);
        }
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"add " + path, "remove " + path}));
    udev_monitor_unref(monitor);
    udev_unref(u);
}

TEST_F(UdevDeviceSourceTest, DevicesAlreadyThereAreReportedWithTheirPropertiesAndCard) {
    TestUsbDevice cantor;
    cantor.sysname = "1-2.3";
    cantor.devpath = "2.3";
    auto path = fTestbed.AddUsbDevice(cantor);
    fTestbed.AddCard(path, 0);
    TestUsbDevice other;
    other.sysname = "1-4";
    other.devpath = "4";
    other.devnum = "6";
    other.product = "3c18";
    fTestbed.AddUsbDevice(other);
    TestUsbDevice unbound;
    unbound.sysname = "2-1";
    unbound.busnum = "2";
    unbound.devpath = "1";
    unbound.bound = false;
    auto unboundPath = fTestbed.AddUsbDevice(unbound);
    Start();
    ASSERT_EQ(fEvents.arrived.size(), 1u);
    const auto &device = fEvents.arrived[0];
    EXPECT_EQ(device.syspath, path);
    EXPECT_EQ(device.vendor, 0xE4A2);
    EXPECT_EQ(device.product, 0x3C17);
    EXPECT_EQ(device.bcd, 0x0102);
    EXPECT_EQ(device.location, 0x01230000u);
    EXPECT_EQ(device.serial, "CS0001");
    EXPECT_EQ(device.productName, "Cantor");
    EXPECT_EQ(device.makerName, "Velto");
    EXPECT_EQ(device.node, "/dev/bus/usb/001/005");
    EXPECT_EQ(device.card, 0);
    EXPECT_TRUE(fLog.empty()) << fLog.front();

    // The unbound one is reported once the kernel has bound it.
    fTestbed.Bind(unboundPath);
    WaitForLines(2);
    EXPECT_EQ(fEvents.lines[1], "arrived 2-1");
    EXPECT_EQ(fEvents.arrived[1].location, 0x02100000u);
    EXPECT_FALSE(fEvents.arrived[1].card);
}

TEST_F(UdevDeviceSourceTest, APlugIsReportedAtItsBindWithTheCardAndCardsAndUnplugsFollow) {
    Start();
    TestUsbDevice cantor;
    cantor.bound = false;
    auto path = fTestbed.AddUsbDevice(cantor);
    auto control = fTestbed.AddCard(path, 3);
    Settle();
    EXPECT_TRUE(fEvents.lines.empty()) << fEvents.lines.front();  // not before its drivers are known
    fTestbed.Bind(path);
    WaitForLines(1);
    EXPECT_EQ(fEvents.lines[0], "arrived 1-2 card 3");
    // The card goes (the USB audio driver unloaded), another comes.
    fTestbed.Remove(control);
    WaitForLines(2);
    EXPECT_EQ(fEvents.lines[1], "card 3 unbound from 1-2");
    auto card4 = fTestbed.AddCard(path, 4);
    WaitForLines(3);
    EXPECT_EQ(fEvents.lines[2], "card 4 bound to 1-2");
    fTestbed.Remove(path);
    WaitForLines(5);
    EXPECT_EQ(fEvents.lines[3], "card 4 unbound from 1-2");
    EXPECT_EQ(fEvents.lines[4], "gone 1-2");
    EXPECT_TRUE(fLog.empty()) << fLog.front();
}

TEST_F(UdevDeviceSourceTest, GarbageAndMissingAttributesGetOneLineEach) {
    struct Case {
        const char *what;
        std::string attribute, value;
        bool reported;
        const char *line;
    } cases[] = {
        {"garbage vendor", "idVendor", "zz", false, "USB device 1-2: \"idVendor\" is not a 16-bit hexadecimal number (\"zz\"); the device is left out"},
        {"missing product", "idProduct", "", false, "USB device 1-2: \"idProduct\" is missing; the device is left out"},
        {"garbage bcd", "bcdDevice", "1.02", true, "USB device 1-2: \"bcdDevice\" is not a 16-bit hexadecimal number (\"1.02\"); it has no firmware version"},
        {"port above 15", "devpath", "2.17", true, "USB device 1-2: bus \"1\" and port path \"2.17\" make no \"locationID\" (a bus up to 255, up to six ports of 1 to 15); it has none"},
        {"missing bus", "busnum", "", true, "USB device 1-2: bus \"\" and port path \"2\" make no \"locationID\" (a bus up to 255, up to six ports of 1 to 15); it has none"},
        {"missing serial", "serial", "", true, nullptr},
    };
    Start();
    for (const auto &c : cases) {
        fLog.clear();
        fEvents.lines.clear();
        fEvents.arrived.clear();
        TestUsbDevice device;
        if (c.value.empty())
            device.missing[c.attribute] = true;
        else if (c.attribute == "idVendor")
            device.vendor = c.value;
        else if (c.attribute == "bcdDevice")
            device.bcd = c.value;
        else if (c.attribute == "devpath")
            device.devpath = c.value;
        auto path = fTestbed.AddUsbDevice(device);
        Settle();
        EXPECT_EQ(fEvents.arrived.size(), c.reported ? 1u : 0u) << c.what;
        if (c.line) {
            EXPECT_EQ(fLog, std::vector<std::string>{c.line}) << c.what;
        } else {
            EXPECT_TRUE(fLog.empty()) << c.what;
            ASSERT_EQ(fEvents.arrived.size(), 1u);
            EXPECT_EQ(fEvents.arrived[0].serial, "");
        }
        fTestbed.Remove(path);
        Settle();
    }
}

TEST_F(UdevDeviceSourceTest, ABurstOfPlugsAndUnplugsEndsWithWhatIsThere) {
    Start();
    // The machine takes events on its own thread while they pour in.
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::thread machine([&] {
        while (!stop) {
            pollfd descriptor{fSource.Descriptor(), POLLIN, 0};
            if (poll(&descriptor, 1, 50) > 0) {
                std::lock_guard lock(mutex);
                fSource.Dispatch(fEvents);
            }
        }
    });
    // 200 events: 125 plugs, 75 unplugs, each unplug before its plug was handled or after.
    std::set<std::string> unplugged;
    for (int i = 0; i < 125; ++i) {
        TestUsbDevice device;
        device.busnum = "3";
        device.devpath = std::to_string(i % 15 + 1) + "." + std::to_string(i / 15 + 1);
        device.sysname = "3-" + device.devpath;
        device.devnum = std::to_string(i + 2);
        auto path = fTestbed.AddUsbDevice(device);
        if (i % 5 < 3) {
            fTestbed.Remove(path);
            unplugged.insert(device.sysname);
        }
    }
    // A marker plugged last, sent again until it gets through (the testbed
    // drops what does not fit the monitor's full socket).
    TestUsbDevice marker;
    marker.sysname = "9-9";
    auto markerPath = fTestbed.AddUsbDevice(marker);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool seen = false; !seen && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mutex);
        seen = std::find(fEvents.lines.begin(), fEvents.lines.end(), "arrived 9-9") != fEvents.lines.end();
        if (!seen) fTestbed.Event(markerPath, "add");
    }
    stop = true;
    machine.join();
    ASSERT_NE(std::find(fEvents.lines.begin(), fEvents.lines.end(), "arrived 9-9"), fEvents.lines.end());
    // Where the testbed drops events the kernel tells the monitor it dropped
    // some (ENOBUFS), which makes it resync.
    fSource.Resync(fEvents);
    // Every device that went was reported gone after it arrived; the others stay.
    std::map<std::string, int> present;
    for (const auto &line : fEvents.lines) {
        auto name = line.substr(line.find(' ') + 1);
        present[name] += line.starts_with("arrived") ? 1 : -1;
        EXPECT_GE(present[name], 0) << line;
        EXPECT_LE(present[name], 1) << line;
    }
    int still = 0;
    for (const auto &[name, count] : present) still += count;
    EXPECT_EQ(still, 51);
    // The testbed takes a device's attributes away one by one; a device read
    // while it went may have lost any of them by then: its ids, its firmware
    // version, its bus or port path (so no location). No other line.
    for (const auto &line : fLog) {
        auto name = line.substr(std::string("USB device ").size());
        name = name.substr(0, name.find(':'));
        const bool lost = line.find("is missing") != std::string::npos || line.find("bus \"\"") != std::string::npos ||
                          line.find("port path \"\"") != std::string::npos;
        EXPECT_TRUE(unplugged.contains(name) && lost) << line;
    }
}

TEST(UsbDeviceInfo, LocationIdIsTheBusAndOneDigitPerPort) {
    struct Case {
        const char *bus, *devpath;
        std::optional<std::uint32_t> location;
    } cases[] = {
        {"1", "2", 0x01200000},      {"1", "2.3", 0x01230000},        {"20", "1", 0x14100000},
        {"255", "15.1.2.3.4.5", 0xFFF12345}, {"256", "1", std::nullopt}, {"1", "16", std::nullopt},
        {"1", "1.2.3.4.5.6.7", std::nullopt}, {"1", "0", std::nullopt},  {"1", "2.", std::nullopt},
        {"1", "", std::nullopt},     {"x", "1", std::nullopt},        {"1", "a.b", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(LocationOf(c.bus, c.devpath), c.location) << c.bus << " " << c.devpath;
}

TEST(UsbDeviceInfo, CardNumbersComeOnlyFromControlDevices) {
    EXPECT_EQ(CardOfControlName("controlC0"), 0);
    EXPECT_EQ(CardOfControlName("controlC12"), 12);
    EXPECT_EQ(CardOfControlName("controlC"), std::nullopt);
    EXPECT_EQ(CardOfControlName("controlCx"), std::nullopt);
    EXPECT_EQ(CardOfControlName("pcmC0D0p"), std::nullopt);
    EXPECT_EQ(CardOfControlName("card0"), std::nullopt);
    EXPECT_EQ(CardOfControlName(nullptr), std::nullopt);
}
