/*
 * Keeps one shared connection to the emulator, and replaces it when it has closed or the socket
 * path has changed. Callers share ownership of the link, so replacing it does not destroy one that
 * an object still uses.
 */
#include "Session.h"

#include <unistd.h>

#include "SocketPath.h"

namespace IOKitClient {

Session &Session::Shared() {
    static Session *session = new Session;  // outlives static destructors that release objects
    return *session;
}

namespace {

// Builds a label such as "tool[42]" from the executable's base name and the process ID, or
// "process[42]" when the link cannot be read.
std::string ClientName() {
    char buffer[256] = {};
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string name = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("process");
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return name + "[" + std::to_string(getpid()) + "]";
}

}  // namespace

// The lock is held while connecting, so threads that arrive together end up sharing one link. A
// failed attempt also uses up a serial and leaves fLink unchanged.
std::shared_ptr<Link> Session::Acquire() {
    std::string path = CantorEmulator::EmulatorSocketPath();
    std::lock_guard<std::mutex> lock(fMutex);
    if (fLink && fLink->IsOpen() && fLink->Path() == path) return fLink;
    auto link = std::make_shared<Link>(path, fNextSerial++);
    if (!link->Connection().Open(path, ClientName())) {
        fLastError = link->Connection().Error();
        return nullptr;
    }
    fLink = link;
    return fLink;
}

std::string Session::LastError() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fLastError;
}

}  // namespace IOKitClient
