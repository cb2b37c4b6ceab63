// Data-queue notification ports: a socket pair per port, whose other end
// the emulator signals once per enqueued entry.
#include <IOKit/IODataQueueClient.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Client/Objects.h"

using namespace IOKitClient;
using namespace CantorEmulator;

extern "C" {

mach_port_t IODataQueueAllocateNotificationPort(void) {
    auto link = Session::Shared().Acquire();
    if (!link) return MACH_PORT_NULL;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return MACH_PORT_NULL;
    auto reply = link->Call(RegisterPortRequest{}, pair[1]);
    close(pair[1]);
    if (!reply || reply->result != kIOReturnSuccess) {
        close(pair[0]);
        return MACH_PORT_NULL;
    }
    return PortNames::Shared().Insert(std::make_shared<DataQueuePortObject>(link, pair[0], reply->port));
}

IOReturn IODataQueueWaitForAvailableData(IODataQueueMemory *dataQueue, mach_port_t notificationPort) {
    if (!dataQueue) return kIOReturnBadArgument;
    auto port = LookupDataQueuePort(notificationPort);
    if (!port) return kIOReturnBadArgument;
    std::uint8_t buffer[kPortSignalSize];
    while (true) {
        if (port->Aborted()) return kIOReturnAborted;
        ssize_t n = recv(port->fFd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kIOReturnError;
        // End of stream: the port was destroyed or closed here, or the
        // emulator went away.
        if (n == 0) return port->Aborted() ? kIOReturnAborted : kIOReturnNotResponding;
        PortSignal signal;
        if (DecodePortSignal(buffer, static_cast<std::size_t>(n), signal) && signal.kind == PortSignal::kDataAvailable) return kIOReturnSuccess;
    }
}

}  // extern "C"
