// The process's call socket to the emulated machine. One link at a time: it
// is opened at first use, and opened again when the emulator went away or
// the socket path (CANTOR_EMULATOR_SOCKET) changed. Objects keep the link
// they were made on; once it is gone their calls fail, as calls on the
// objects of a vanished kernel would.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "SocketTransport.h"

namespace IOKitClient {

class Link {
public:
    Link(std::string path, std::uint64_t serial) : fPath(std::move(path)), fSerial(serial) {}
    CantorEmulator::EmulatorConnection &Connection() { return fConnection; }
    const std::string &Path() const { return fPath; }
    // Distinguishes links within the process (part of registry entry identities).
    std::uint64_t Serial() const { return fSerial; }
    bool IsOpen() const { return fConnection.IsOpen(); }

    template <class Req>
    std::optional<typename Req::Reply> Call(const Req &request, int sendFd = -1, int *receivedFd = nullptr) {
        return fConnection.Call(request, sendFd, receivedFd);
    }
    template <class Req>
    bool Call(const Req &request, typename Req::Reply &reply) {
        return fConnection.Call(request, reply);
    }

private:
    CantorEmulator::EmulatorConnection fConnection;
    std::string fPath;
    std::uint64_t fSerial;
};

class Session {
public:
    static Session &Shared();
    // The open link, connecting when needed; null when no emulator answers
    // (LastError tells why).
    std::shared_ptr<Link> Acquire();
    std::string LastError() const;

private:
    mutable std::mutex fMutex;
    std::shared_ptr<Link> fLink;
    std::uint64_t fNextSerial = 1;
    std::string fLastError;
};

}  // namespace IOKitClient
