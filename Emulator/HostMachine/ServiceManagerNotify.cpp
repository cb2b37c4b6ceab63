/*
 * Sends the given state text as one datagram to the UNIX socket named in the environment, and
 * answers true only when the whole text was accepted.
 */
#include "ServiceManagerNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace CantorHostMachine {

bool NotifyServiceManager(const char *state) {
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path || !state) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return false;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract address
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Only the name's own bytes are counted, because in an abstract address every counted byte,
    // even a trailing NUL, is part of the name.
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    bool sent = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address), size) ==
                static_cast<ssize_t>(std::strlen(state));
    close(fd);
    return sent;
}

}  // namespace CantorHostMachine
