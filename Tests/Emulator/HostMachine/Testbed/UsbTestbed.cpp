#include "UsbTestbed.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <filesystem>
#include <vector>

namespace TestSupport {

namespace {

// The sound devices below a device, deepest first, so removal events go
// from the leaves up as the kernel sends them.
std::vector<std::string> DevicesBelow(const std::string &root, const std::string &syspath) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root + syspath, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (it->is_symlink()) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().filename() == "uevent") found.push_back(it->path().parent_path().string().substr(root.size()));
    }
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    return found;
}

}  // namespace

UsbTestbed::UsbTestbed() {
    const char *preload = getenv("LD_PRELOAD");
    EXPECT_TRUE(preload && std::string(preload).find("libumockdev-preload") != std::string::npos)
        << "the test program must run under umockdev's preload library";
    fTestbed = umockdev_testbed_new();
}

UsbTestbed::~UsbTestbed() {
    if (fTestbed) g_object_unref(fTestbed);
}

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
    std::vector<const gchar *> attributeList, propertyList;
    for (const auto &[name, value] : attributes) {
        if (device.missing.contains(name)) continue;
        attributeList.push_back(name.c_str());
        attributeList.push_back(value.c_str());
    }
    attributeList.push_back(nullptr);
    auto bus = std::stoi(device.busnum.empty() ? "0" : device.busnum);
    auto number = std::stoi(device.devnum);
    char node[64];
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
    if (device.bound && !path.empty())
        umockdev_testbed_set_attribute_link(fTestbed, path.c_str(), "driver", "../../../bus/usb/drivers/usb");
    return path;
}

std::string UsbTestbed::AddCard(const std::string &usbSyspath, int card) {
    auto name = usbSyspath.substr(usbSyspath.rfind('/') + 1);
    std::string interfaceName = name + ":1.0";
    std::string interfacePath = usbSyspath + "/" + interfaceName;
    gchar *interface = std::filesystem::exists(Root() + interfacePath)
                           ? g_strdup(interfacePath.c_str())
                           : umockdev_testbed_add_device(fTestbed, "usb", interfaceName.c_str(), usbSyspath.c_str(),
                                                         "bInterfaceClass", "01", nullptr, "DEVTYPE", "usb_interface", nullptr);
    EXPECT_NE(interface, nullptr);
    std::string number = std::to_string(card);
    std::string cardName = "card" + number;
    gchar *cardPath = umockdev_testbed_add_device(fTestbed, "sound", cardName.c_str(), interface, "number",
                                                  number.c_str(), nullptr, nullptr);
    std::string control = "controlC" + number, devname = "/dev/snd/" + control, dev = "116:" + std::to_string(card * 32);
    gchar *controlPath = umockdev_testbed_add_device(fTestbed, "sound", control.c_str(), cardPath, "dev", dev.c_str(),
                                                     nullptr, "DEVNAME", devname.c_str(), nullptr);
    EXPECT_NE(controlPath, nullptr);
    std::string path = controlPath ? controlPath : "";
    g_free(controlPath);
    g_free(cardPath);
    g_free(interface);
    return path;
}

void UsbTestbed::Bind(const std::string &syspath) {
    umockdev_testbed_set_attribute_link(fTestbed, syspath.c_str(), "driver", "../../../bus/usb/drivers/usb");
    Event(syspath, "bind");
}

void UsbTestbed::Remove(const std::string &syspath) {
    for (const auto &path : DevicesBelow(Root(), syspath)) Event(path, "remove");
    umockdev_testbed_remove_device(fTestbed, syspath.c_str());
}

void UsbTestbed::Event(const std::string &syspath, const char *action) {
    umockdev_testbed_uevent(fTestbed, syspath.c_str(), action);
}

}  // namespace TestSupport
