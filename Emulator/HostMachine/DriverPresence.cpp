/*
 * Decides whether the USB audio driver can be used, first by looking for the loaded module in
 * sysfs, then by searching the module lists of the kernel release given, or of the running one
 * when none is given.
 */
#include "DriverPresence.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

namespace CantorHostMachine {

namespace {

constexpr const char *kModule = "snd_usb_audio";
constexpr std::string_view kModuleFile = "snd-usb-audio.ko";

// A line of modules.dep ("kernel/sound/usb/snd-usb-audio.ko.xz: ...") or
// modules.builtin ("kernel/sound/usb/snd-usb-audio.ko") naming the driver.
bool NamesTheDriver(std::string_view line) {
    // In modules.dep the dependencies follow the colon; cutting there keeps a module that merely
    // needs this driver from matching.
    line = line.substr(0, line.find(':'));
    auto slash = line.rfind('/');
    auto file = slash == std::string_view::npos ? line : line.substr(slash + 1);
    return file.starts_with(kModuleFile);
}

bool ListedIn(const std::string &path) {
    // A list that cannot be opened yields no lines and counts as not naming the driver.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (NamesTheDriver(line)) return true;
    return false;
}

}  // namespace

bool UsbAudioDriverAvailable(const std::string &root, const std::string &kernelRelease) {
    std::string base = root.empty() || root.back() != '/' ? root + "/" : root;
    if (access((base + "sys/module/" + kModule).c_str(), F_OK) == 0) return true;
    std::string release = kernelRelease;
    if (release.empty()) {
        utsname name{};
        if (uname(&name) != 0) return false;
        release = name.release;
    }
    std::string modules = base + "lib/modules/" + release + "/";
    return ListedIn(modules + "modules.dep") || ListedIn(modules + "modules.builtin");
}

}  // namespace CantorHostMachine
