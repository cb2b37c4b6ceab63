// Simulated USB devices and sound cards for the host machine's tests: a
// umockdev testbed (sysfs, /dev nodes, udev events) that this process and
// the programs it starts see instead of the machine's own, through
// umockdev's preload library (UmockdevTestMain puts it in place).
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace TestSupport {

struct TestUsbDevice {
    std::string sysname = "1-2";  // the kernel's name: bus 1, port 2
    std::string vendor = "e4a2";
    std::string product = "3c17";
    std::string bcd = "0102";
    std::string busnum = "1";
    std::string devpath = "2";
    std::string devnum = "5";
    std::string serial = "CS0001";
    std::string productName = "Cantor";
    std::string makerName = "Velto";
    bool bound = true;  // the kernel's generic USB driver holds it already
    // Attributes to leave out ("bcdDevice", ...).
    std::map<std::string, bool> missing;
};

class UsbTestbed {
public:
    UsbTestbed();  // fails the test when the preload library is not in place
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed &) = delete;
    UsbTestbed &operator=(const UsbTestbed &) = delete;

    // Each adds its sysfs entries and sends their "add" events; the answer
    // is the device's syspath.
    std::string AddUsbDevice(const TestUsbDevice &device);
    // The kernel's USB audio driver binding card N to the device: its audio
    // interface, the card and its control device (/dev/snd/controlCN).
    std::string AddCard(const std::string &usbSyspath, int card);
    // The device's "driver" link and its "bind" event.
    void Bind(const std::string &syspath);
    // Sends "remove" for the device and everything below it, then takes them out.
    void Remove(const std::string &syspath);
    void Event(const std::string &syspath, const char *action);

    // Answers USBDEVFS_RESET on a device node (/dev/bus/usb/BBB/DDD): `answer`
    // runs on umockdev's worker thread and returns the errno to fail with
    // (0: the reset succeeded). Other ioctls fail with ENOTTY.
    void HandleResets(const std::string &devnode, std::function<int()> answer);

    std::string Root() const;  // the testbed's folder (sys/, dev/)
    UMockdevTestbed *Testbed() const { return fTestbed; }

private:
    struct IoctlHandler;
    void MakeNode(const std::string &devname);
    UMockdevTestbed *fTestbed = nullptr;
    std::vector<std::unique_ptr<IoctlHandler>> fHandlers;
};

}  // namespace TestSupport
