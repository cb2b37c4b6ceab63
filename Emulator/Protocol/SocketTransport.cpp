/*
 * Moves length-prefixed frames, and the descriptors that ride on them, over UNIX stream sockets,
 * and runs a client's request and reply turns on top. Frames leave through SendAll and SendSome
 * and arrive through ReadFrame, ReceiveAll and ReceiveSome, which between them absorb partial
 * transfers and EINTR. A connection shares one socket and two buffers among its calls, so
 * encoding, exchanging and decoding happen with fTurns held. Open must succeed before a call can
 * go through, and a failed exchange closes the socket.
 */
#include "SocketTransport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace CantorEmulator {
ssize_t SendSome(int socket, const std::uint8_t *data, std::size_t size, int fd, int flags) {
    if (fd < 0) {
        for (;;) {
            ssize_t n = send(socket, data, size, MSG_NOSIGNAL | flags);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    iovec iov{const_cast<std::uint8_t *>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Aligned because the CMSG macros read and write cmsghdr structures in place. CMSG_SPACE
    // counts the padding after the descriptor; CMSG_LEN below does not.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }
    for (;;) {
        ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL | flags);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

ssize_t ReceiveSome(int socket, std::uint8_t *data, std::size_t size, int *fd, int flags) {
    for (;;) {
        // Rebuilt on each try, because recvmsg writes the received lengths back into msg.
        iovec iov{data, size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Has room for more descriptors than are kept, so that surplus ones show up here and can
        // be closed.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (cmsghdr *cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
            if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
            // The header length includes the header itself. With a 16-byte header and one
            // descriptor, cmsg_len is 20, so (20 - 16) / 4 gives 1.
            std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
                // A descriptor kept by an earlier read of the same frame stays; one that found no
                // place would leak if it were not closed.
                if (fd && *fd < 0)
                    *fd = received;
                else
                    close(received);
            }
        }
        return n;
    }
}

namespace {

bool SendAll(int socket, const std::uint8_t *data, std::size_t size, int fd) {
    while (size > 0) {
        ssize_t n = SendSome(socket, data, size, fd);
        // Zero counts as failure too, otherwise the loop could spin without progress.
        if (n <= 0) return false;
        // The descriptor went with the bytes just sent. Passing it again after a partial send
        // would give the peer a second copy.
        fd = -1;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes.
bool ReceiveAll(int socket, std::uint8_t *data, std::size_t size, int *fd) {
    while (size > 0) {
        ssize_t n = ReceiveSome(socket, data, size, fd);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A buffer grows by at most this much, or by what it already holds, before
// bytes arrive to fill it.
constexpr std::size_t kGrowthStep = 64 * 1024;

}  // namespace

bool SendFrame(int socket, const std::vector<std::uint8_t> &frame, int fd) {
    // The length word is part of `frame`, so the first test also keeps size() - 4 from wrapping
    // around.
    if (frame.size() < 4 || frame.size() - 4 > kMaxFrameSize) return false;
    return SendAll(socket, frame.data(), frame.size(), fd);
}

bool WriteFrame(int socket, const std::vector<std::uint8_t> &payload, int fd) {
    if (payload.size() > kMaxFrameSize) return false;
    std::vector<std::uint8_t> frame(4 + payload.size());
    auto size = static_cast<std::uint32_t>(payload.size());
    // Lowest byte first: a payload of 300 bytes (0x12C) gets the length word 2C 01 00 00.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(size >> (8 * i));
    std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return SendAll(socket, frame.data(), frame.size(), fd);
}

bool ReadFrame(int socket, std::vector<std::uint8_t> &payload, int *fd) {
    // ReceiveSome stores a descriptor only where it finds a negative value, so a stale number here
    // would get the new one closed.
    if (fd) *fd = -1;
    // Closes a descriptor that arrived before the failure, so a caller that gets false has nothing
    // to release.
    auto fail = [&] {
        if (fd && *fd >= 0) {
            close(*fd);
            *fd = -1;
        }
        return false;
    };
    // Usually one read brings the whole frame. Calls are strictly request and
    // reply, so a read never legitimately reaches into a following frame.
    std::uint8_t first[4096];
    std::size_t have = 0;
    // A stream may deliver even the length word in pieces, so reading goes on until its four bytes
    // are there.
    while (have < 4) {
        ssize_t n = ReceiveSome(socket, first + have, sizeof first - have, fd);
        if (n <= 0) return fail();
        have += static_cast<std::size_t>(n);
    }
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | first[i];
    // Checked before the payload is stored: `have` is at most 4096, but `size` is whatever the
    // peer wrote. Bytes past the announced end mean the two sides are out of step.
    if (size > kMaxFrameSize || have > 4 + static_cast<std::size_t>(size)) return fail();
    payload.assign(first + 4, first + have);
    std::size_t got = have - 4;
    while (got < size) {
        // For a frame of 1,000,000 bytes with 4092 already here, the steps are 65536, then 69628
        // (all held so far), roughly doubling from there until the rest fits.
        std::size_t room = std::min<std::size_t>(size - got, std::max(got, kGrowthStep));
        payload.resize(got + room);
        if (!ReceiveAll(socket, payload.data() + got, room, fd)) return fail();
        got += room;
    }
    return true;
}

int ConnectUnixSocket(const std::string &path) {
    sockaddr_un address{};
    // An equal length is refused as well, since the terminating zero needs a byte of sun_path.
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
        // close may overwrite errno, and Open builds its message from the value connect left.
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
    fRefused = false;
    int s = ConnectUnixSocket(path);
    if (s < 0) {
        fError = "no emulator is running at " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    HelloRequest hello;
    hello.client = clientName;
    HelloReply reply;
    bool answered = false;
    {
        // Held only for this block: the version check below calls Close, which takes fTurns
        // itself, and a TurnLock taken twice by one thread would wait forever. Inside the block
        // CloseLocked is used instead.
        std::lock_guard<TurnLock> lock(fTurns);
        fSocket = s;
        EncodeRequestFrame(hello, fRequest);
        // A socket that is turned away may be closed before the Hello
        // arrives; the answer that says why is there to read all the same.
        SendFrame(s, fRequest);
        answered = ReadFrame(s, fReply) && DecodeReply(fReply.data(), fReply.size(), reply);
        if (!answered || !reply.refusal.empty()) CloseLocked();
    }
    if (!answered) {
        fError = "the emulator at " + path + " did not answer";
        return false;
    }
    if (!reply.refusal.empty()) {
        fError = "the emulator at " + path + " turned this connection away: " + reply.refusal;
        fRefused = true;
        return false;
    }
    if (reply.protocolVersion != kProtocolVersion) {
        fError = "the emulator at " + path + " speaks protocol version " + std::to_string(reply.protocolVersion) +
                 ", expected " + std::to_string(kProtocolVersion);
        Close();
        return false;
    }
    fError.clear();
    return true;
}

void EmulatorConnection::Close() {
    std::lock_guard<TurnLock> lock(fTurns);
    CloseLocked();
}

void EmulatorConnection::CloseLocked() {
    // Swapping in -1 hands the descriptor to one caller only, so a repeated close does nothing and
    // cannot hit a reused number.
    int s = fSocket.exchange(-1);
    if (s >= 0) close(s);
}

// Reads the atomic without taking a turn, so it does not wait behind a running call; the answer
// may be outdated as soon as it is returned.
bool EmulatorConnection::IsOpen() const { return fSocket >= 0; }

bool EmulatorConnection::ExchangeLocked(int sendFd, int *receivedFd) {
    // Set before the early return, so the caller finds -1 there even when the connection is
    // already closed.
    if (receivedFd) *receivedFd = -1;
    const int s = fSocket;
    if (s < 0) return false;
    if (SendFrame(s, fRequest, sendFd) && ReadFrame(s, fReply, receivedFd)) return true;
    // After a failure part of a frame may still be in the stream, and a later call could take it
    // for its own reply.
    CloseLocked();
    return false;
}

}  // namespace CantorEmulator
