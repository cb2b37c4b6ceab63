#include "Server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ControlCommand.h"
#include "SocketTransport.h"

namespace CantorEmulator {

Server::Server(Machine &machine) : fMachine(machine) {
    if (pipe2(fStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) fStopPipe[0] = fStopPipe[1] = -1;
}

Server::~Server() {
    Reap(true);
    if (fListen >= 0) close(fListen);
    for (int fd : fStopPipe)
        if (fd >= 0) close(fd);
}

bool Server::Listen(const std::string &path, std::string &error) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "socket path is empty or too long: " + path;
        return false;
    }
    if (fStopPipe[0] < 0) {
        error = std::string("cannot make the stop pipe: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket; remove it or choose another --socket";
            return false;
        }
        int probe = ConnectUnixSocket(path);
        if (probe >= 0) {
            close(probe);
            error = "an emulator is already running at " + path;
            return false;
        }
        unlink(path.c_str());
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fListen < 0 || bind(fListen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fListen, 64) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fListen >= 0) close(fListen);
        fListen = -1;
        return false;
    }
    chmod(path.c_str(), 0666);
    struct stat bound {};
    if (stat(path.c_str(), &bound) == 0) fInode = bound.st_ino;
    fPath = path;
    return true;
}

void Server::Stop() {
    char byte = 1;
    if (fStopPipe[1] >= 0) {
        ssize_t ignored = write(fStopPipe[1], &byte, 1);
        (void)ignored;
    }
}

void Server::Reap(bool all) {
    for (auto it = fClients.begin(); it != fClients.end();) {
        auto &client = **it;
        if (all && !client.done) shutdown(client.fd, SHUT_RDWR);
        if (all || client.done) {
            if (client.thread.joinable()) client.thread.join();
            close(client.fd);
            it = fClients.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::Run() {
    while (fListen >= 0) {
        pollfd fds[2] = {{fListen, POLLIN, 0}, {fStopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Reap(false);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        auto *raw = client.get();
        fClients.push_back(std::move(client));
        raw->thread = std::thread([this, raw] { Serve(*raw); });
    }
    Reap(true);
    if (!fPath.empty()) {
        // Remove the socket file only if it is still ours.
        struct stat now {};
        if (stat(fPath.c_str(), &now) == 0 && now.st_ino == fInode) unlink(fPath.c_str());
    }
    if (fListen >= 0) close(fListen);
    fListen = -1;
}

void Server::Serve(Client &client) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) peer.pid = 0;
    auto session = fMachine.BeginSession(static_cast<std::uint32_t>(peer.pid));
    std::vector<std::uint8_t> payload;
    for (;;) {
        int received = -1;
        if (!ReadFrame(client.fd, payload, &received)) break;
        Request request;
        if (!DecodeRequest(payload.data(), payload.size(), request)) {
            if (received >= 0) close(received);
            break;  // a peer that speaks garbage loses its socket
        }
        std::vector<std::uint8_t> reply;
        int replyFd = -1;
        if (auto *control = std::get_if<ControlRequest>(&request)) {
            if (received >= 0) close(received);
            reply = EncodeReply(RunControl(fMachine, control->args));
        } else {
            reply = fMachine.Handle(session, request, received, &replyFd);
        }
        bool sent = WriteFrame(client.fd, reply, replyFd);
        if (replyFd >= 0) close(replyFd);
        if (!sent) break;
    }
    fMachine.EndSession(session);
    // The peer sees the end at once; the descriptor is closed when reaped.
    shutdown(client.fd, SHUT_RDWR);
    client.done = true;
}

}  // namespace CantorEmulator
