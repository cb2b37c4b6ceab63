/*
 * Asks the emulated machine whether it has a named kernel-extension bundle; a null name or a
 * missing reply counts as not installed.
 */
#include "IOKitExtensions.h"

#include "Client/Session.h"
#include "EmulatorProtocol.h"

extern "C" Boolean IOKitKernelExtensionInstalled(const char *bundleName) {
    if (bundleName == nullptr) return false;
    auto link = IOKitClient::Session::Shared().Acquire();
    if (!link) return false;
    CantorEmulator::KextQueryRequest request;
    request.bundleName = bundleName;
    auto reply = link->Call(request);
    return reply && reply->installed;
}
