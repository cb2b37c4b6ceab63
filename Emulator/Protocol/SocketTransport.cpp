#include "SocketTransport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace CantorEmulator {
namespace {

bool SendAll(int socket, const std::uint8_t *data, std::size_t size, int fd) {
    bool fdPending = fd >= 0;
    while (size > 0) {
        iovec iov{const_cast<std::uint8_t *>(data), size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (fdPending) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
        }
        ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        fdPending = false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; collects at most one passed descriptor.
bool ReceiveAll(int socket, std::uint8_t *data, std::size_t size, int *fd) {
    while (size > 0) {
        iovec iov{data, size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (cmsghdr *cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
            if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
            std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
                if (fd && *fd < 0)
                    *fd = received;
                else
                    close(received);
            }
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteFrame(int socket, const std::vector<std::uint8_t> &payload, int fd) {
    if (payload.size() > kMaxFrameSize) return false;
    std::vector<std::uint8_t> frame(4 + payload.size());
    auto size = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(size >> (8 * i));
    std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return SendAll(socket, frame.data(), frame.size(), fd);
}

bool ReadFrame(int socket, std::vector<std::uint8_t> &payload, int *fd) {
    if (fd) *fd = -1;
    std::uint8_t header[4];
    auto fail = [&] {
        if (fd && *fd >= 0) {
            close(*fd);
            *fd = -1;
        }
        return false;
    };
    if (!ReceiveAll(socket, header, 4, fd)) return fail();
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | header[i];
    if (size > kMaxFrameSize) return fail();
    payload.resize(size);
    if (size > 0 && !ReceiveAll(socket, payload.data(), size, fd)) return fail();
    return true;
}

int ConnectUnixSocket(const std::string &path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    while (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        close(s);
        errno = saved;
        return -1;
    }
    return s;
}

EmulatorConnection::~EmulatorConnection() { Close(); }

bool EmulatorConnection::Open(const std::string &path, const std::string &clientName) {
    Close();
    int s = ConnectUnixSocket(path);
    if (s < 0) {
        fError = "no emulator is running at " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fSocket = s;
    }
    HelloRequest hello;
    hello.client = clientName;
    auto reply = Call(hello);
    if (!reply) {
        fError = "the emulator at " + path + " did not answer";
        return false;
    }
    if (reply->protocolVersion != kProtocolVersion) {
        fError = "the emulator at " + path + " speaks protocol version " + std::to_string(reply->protocolVersion) +
                 ", expected " + std::to_string(kProtocolVersion);
        Close();
        return false;
    }
    fError.clear();
    return true;
}

void EmulatorConnection::Close() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fSocket >= 0) close(fSocket);
    fSocket = -1;
}

bool EmulatorConnection::IsOpen() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fSocket >= 0;
}

bool EmulatorConnection::Exchange(const std::vector<std::uint8_t> &request, std::vector<std::uint8_t> &reply,
                                  int sendFd, int *receivedFd) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (receivedFd) *receivedFd = -1;
    if (fSocket < 0) return false;
    if (WriteFrame(fSocket, request, sendFd) && ReadFrame(fSocket, reply, receivedFd)) return true;
    close(fSocket);
    fSocket = -1;
    return false;
}

}  // namespace CantorEmulator
