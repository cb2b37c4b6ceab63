/*
 * Builds fake USB devices and sound cards in a umockdev testbed and sends the matching udev
 * events. A test first adds a USB device, then passes the syspath it got back to AddCard, Bind or
 * Remove. sysfs entries come from umockdev, while MakeNode makes sure the /dev files exist below
 * the testbed's root. Reset handlers are kept in fHandlers until the destructor detaches them.
 */
#include "UsbTestbed.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace TestSupport {

namespace {

// The sound devices below a device, deepest first, so removal events go
// from the leaves up as the kernel sends them.
std::vector<std::string> DevicesBelow(const std::string &root, const std::string &syspath) {
    // A folder with a "uevent" file is a device. The search starts inside the device's own folder,
    // so the device itself is in the list too. Paths are returned without the root, as umockdev
    // expects syspaths.
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root + syspath, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        // sysfs links such as "driver" or "subsystem" lead out of the device's folder, so they are
        // not followed.
        if (it->is_symlink()) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().filename() == "uevent") found.push_back(it->path().parent_path().string().substr(root.size()));
    }
    // A child's path contains its parent's and is longer, so sorting by falling length puts
    // children before their parents.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    return found;
}

}  // namespace

// Keeps what one attached node needs. It lives on the heap because the signal holds a pointer to
// answer, which must stay valid when fHandlers grows.
struct UsbTestbed::IoctlHandler {
    std::string devnode;
    std::function<int()> answer;
    UMockdevIoctlBase *handler = nullptr;
};

namespace {

// Completes the request in both branches and returns TRUE to tell umockdev that it was handled. A
// request left without completion would keep the calling program waiting.
gboolean HandleIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    auto *handler = static_cast<std::function<int()> *>(data);
    if (umockdev_ioctl_client_get_request(client) != USBDEVFS_RESET) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    int error = (*handler)();
    // An answer of 0 becomes result 0; an errno such as ENODEV becomes result -1 with that errno,
    // as a failing ioctl looks to its caller.
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
    return TRUE;
}

}  // namespace

UsbTestbed::UsbTestbed() {
    const char *preload = getenv("LD_PRELOAD");
    EXPECT_TRUE(preload && std::string(preload).find("libumockdev-preload") != std::string::npos)
        << "the test program must run under umockdev's preload library";
    fTestbed = umockdev_testbed_new();
}

UsbTestbed::~UsbTestbed() {
    // Handlers are detached before the testbed is released and before their answer functions are
    // destroyed with fHandlers.
    for (auto &handler : fHandlers) {
        umockdev_testbed_detach_ioctl(fTestbed, handler->devnode.c_str(), nullptr);
        g_object_unref(handler->handler);
    }
    if (fTestbed) g_object_unref(fTestbed);
}

void UsbTestbed::HandleResets(const std::string &devnode, std::function<int()> answer) {
    auto handler = std::make_unique<IoctlHandler>();
    handler->devnode = devnode;
    handler->answer = std::move(answer);
    handler->handler = umockdev_ioctl_base_new();
    g_signal_connect(handler->handler, "handle-ioctl", G_CALLBACK(HandleIoctl), &handler->answer);
    GError *error = nullptr;
    EXPECT_TRUE(umockdev_testbed_attach_ioctl(fTestbed, devnode.c_str(), handler->handler, &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    fHandlers.push_back(std::move(handler));
}

// umockdev returns an allocated string, so it is copied and freed here.
std::string UsbTestbed::Root() const {
    gchar *root = umockdev_testbed_get_root_dir(fTestbed);
    std::string text = root;
    g_free(root);
    return text;
}

std::string UsbTestbed::AddUsbDevice(const TestUsbDevice &device) {
    std::vector<std::pair<std::string, std::string>> attributes = {
        {"idVendor", device.vendor},       {"idProduct", device.product}, {"bcdDevice", device.bcd},
        {"busnum", device.busnum},         {"devpath", device.devpath},   {"devnum", device.devnum},
        {"serial", device.serial},         {"product", device.productName},
        {"manufacturer", device.makerName},
    };
    // "dev" and DEVNAME make the testbed create the device node.
    std::string dev = "189:" + std::to_string((std::stoi(device.busnum.empty() ? "1" : device.busnum) - 1) * 128 +
                                              std::stoi(device.devnum) - 1);
    // The kernel numbers USB nodes with 128 minors per bus: bus 1, device 5 gives (1 - 1) * 128 +
    // 5 - 1 = 4, so "189:4".
    attributes.emplace_back("dev", dev);
    // These lists hold bare pointers into attributes and devname, so neither may change until the
    // device has been added. umockdev reads names and values in turn up to a closing nullptr.
    std::vector<const gchar *> attributeList, propertyList;
    for (const auto &[name, value] : attributes) {
        // Being listed in missing is what counts; the bool stored with the name is not looked at.
        if (device.missing.contains(name)) continue;
        attributeList.push_back(name.c_str());
        attributeList.push_back(value.c_str());
    }
    attributeList.push_back(nullptr);
    auto bus = std::stoi(device.busnum.empty() ? "0" : device.busnum);
    auto number = std::stoi(device.devnum);
    char node[64];
    // Both numbers are padded to three digits, as in /dev/bus/usb/001/005 for bus 1, device 5.
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, number);
    std::string devname = node;
    for (const char *p : {"DEVTYPE", "usb_device", "DEVNAME", devname.c_str()}) propertyList.push_back(p);
    propertyList.push_back(nullptr);
    gchar *syspath = umockdev_testbed_add_devicev(fTestbed, "usb", device.sysname.c_str(), nullptr,
                                                  const_cast<gchar **>(attributeList.data()),
                                                  const_cast<gchar **>(propertyList.data()));
    EXPECT_NE(syspath, nullptr);
    std::string path = syspath ? syspath : "";
    g_free(syspath);
    MakeNode(devname);
    if (device.bound && !path.empty())
        umockdev_testbed_set_attribute_link(fTestbed, path.c_str(), "driver", "../../../bus/usb/drivers/usb");
    return path;
}

// Builds the chain that sysfs shows for a USB sound card: device, interface, card, control device.
// Each step needs the syspath of the one before as its parent. The result is the control device's
// syspath, not the card's.
std::string UsbTestbed::AddCard(const std::string &usbSyspath, int card) {
    auto name = usbSyspath.substr(usbSyspath.rfind('/') + 1);
    std::string interfaceName = name + ":1.0";
    std::string interfacePath = usbSyspath + "/" + interfaceName;
    // A second card on the same device uses the interface that is already there. The path is
    // copied with g_strdup so that both branches give a string to release with g_free.
    gchar *interface = std::filesystem::exists(Root() + interfacePath)
                           ? g_strdup(interfacePath.c_str())
                           : umockdev_testbed_add_device(fTestbed, "usb", interfaceName.c_str(), usbSyspath.c_str(),
                                                         "bInterfaceClass", "01", nullptr, "DEVTYPE", "usb_interface", nullptr);
    EXPECT_NE(interface, nullptr);
    std::string number = std::to_string(card);
    std::string cardName = "card" + number;
    gchar *cardPath = umockdev_testbed_add_device(fTestbed, "sound", cardName.c_str(), interface, "number",
                                                  number.c_str(), nullptr, nullptr);
    // Each card has 32 minors and its control device takes the first: card 2 gives "116:64" and
    // /dev/snd/controlC2.
    std::string control = "controlC" + number, devname = "/dev/snd/" + control, dev = "116:" + std::to_string(card * 32);
    gchar *controlPath = umockdev_testbed_add_device(fTestbed, "sound", control.c_str(), cardPath, "dev", dev.c_str(),
                                                     nullptr, "DEVNAME", devname.c_str(), nullptr);
    EXPECT_NE(controlPath, nullptr);
    MakeNode(devname);
    std::string path = controlPath ? controlPath : "";
    g_free(controlPath);
    g_free(cardPath);
    g_free(interface);
    return path;
}

void UsbTestbed::MakeNode(const std::string &devname) {
    // The device node itself, as umockdev's recordings make one (an empty file).
    auto node = std::filesystem::path(Root() + devname);
    std::filesystem::create_directories(node.parent_path());
    // Append mode creates a missing file and leaves an existing one as it is.
    FILE *file = fopen(node.c_str(), "a");
    EXPECT_NE(file, nullptr) << node;
    if (file) fclose(file);
}

void UsbTestbed::Bind(const std::string &syspath) {
    // The link is made before the event, so a listener woken by "bind" already finds the driver in
    // sysfs.
    umockdev_testbed_set_attribute_link(fTestbed, syspath.c_str(), "driver", "../../../bus/usb/drivers/usb");
    Event(syspath, "bind");
}

void UsbTestbed::Remove(const std::string &syspath) {
    // The list is taken once, before anything is removed, and used for both passes. The events go
    // out first, while the sysfs entries still exist for listeners to look at; then the entries
    // are taken out, again children first.
    auto below = DevicesBelow(Root(), syspath);
    for (const auto &path : below) Event(path, "remove");
    // Each one, so their /sys/class links go too (a card's number is used again).
    for (const auto &path : below) umockdev_testbed_remove_device(fTestbed, path.c_str());
}

void UsbTestbed::Event(const std::string &syspath, const char *action) {
    umockdev_testbed_uevent(fTestbed, syspath.c_str(), action);
}

}  // namespace TestSupport
