#include "UsbReset.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace CantorHostMachine {

int ResetUsbDevice(const std::string &node) {
    if (node.empty()) return -ENODEV;
    int fd = open(node.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int result = ioctl(fd, USBDEVFS_RESET, 0) == 0 ? 0 : -errno;
    close(fd);
    return result;
}

}  // namespace CantorHostMachine
