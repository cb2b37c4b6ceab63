#include "IOKitExtensions.h"

#include <Carbon/FilesKernelExtensions.h>

#include "Client/Session.h"
#include "EmulatorProtocol.h"

namespace {
// Installed before main; the library's link options keep this file in
// every program that links the library.
struct InstallKernelExtensionCheck {
    InstallKernelExtensionCheck() { _FSSetKernelExtensionCheck(IOKitKernelExtensionInstalled); }
} gInstallKernelExtensionCheck;
}  // namespace

extern "C" Boolean IOKitKernelExtensionInstalled(const char *bundleName) {
    if (bundleName == nullptr) return false;
    auto link = IOKitClient::Session::Shared().Acquire();
    if (!link) return false;
    CantorEmulator::KextQueryRequest request;
    request.bundleName = bundleName;
    auto reply = link->Call(request);
    return reply && reply->installed;
}
