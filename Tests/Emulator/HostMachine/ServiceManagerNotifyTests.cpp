/*
 * Checks that a state text reaches the datagram socket named in NOTIFY_SOCKET, for a path and for
 * an abstract name, and that false comes back when the variable is unset or holds a relative path.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "ServiceManagerNotify.h"

using namespace CantorHostMachine;

namespace {

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(bool abstract) {
        fFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        fName = abstract ? "@cantor-notify-" + std::to_string(getpid()) : "/tmp/cantor-notify-" + std::to_string(getpid());
        std::memcpy(address.sun_path, fName.data(), fName.size());
        // In the variable an abstract name begins with "@"; in the address that byte is a NUL, and
        // no file is created.
        if (abstract) address.sun_path[0] = '\0';
        else unlink(fName.c_str());
        // The length covers exactly the name, without a closing NUL: in an abstract address each
        // counted byte is part of the name.
        bind(fFd, reinterpret_cast<sockaddr *>(&address), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + fName.size()));
        setenv("NOTIFY_SOCKET", fName.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        close(fFd);
        if (fName[0] == '/') unlink(fName.c_str());
    }
    std::string Received() {
        char buffer[256];
        // A local datagram is queued by the time the send returns, so there is no need to wait. An
        // empty queue gives "" instead of blocking the test.
        ssize_t n = recv(fFd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

private:
    int fFd;
    std::string fName;
};

}  // namespace

TEST(ServiceManagerNotify, SendsTheStateToThePathOrAbstractSocketNamed) {
    for (bool abstract : {false, true}) {
        NotifySocket manager(abstract);
        EXPECT_TRUE(NotifyServiceManager("READY=1")) << abstract;
        EXPECT_EQ(manager.Received(), "READY=1") << abstract;
    }
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(NotifyServiceManager("READY=1"));
    // Neither "/" nor "@" comes first, so this names no usable socket.
    setenv("NOTIFY_SOCKET", "relative/path", 1);
    EXPECT_FALSE(NotifyServiceManager("READY=1"));
    unsetenv("NOTIFY_SOCKET");
}
