#include "Server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "ControlCommand.h"
#include "SocketTransport.h"

namespace CantorEmulator {

// One call socket; only the thread of its shard touches it, or the follower
// it was handed over to.
struct Server::Client {
    int fd = -1;
    int epoll = -1;  // its shard's
    bool writing = false;  // watched for room to write the rest of a reply
    std::uint32_t account = 0;
    bool hasTurn = false;  // one of its account's turns (fTurnMutex)
    std::uint64_t session = 0;
    std::uint64_t served = 0;  // requests answered
    // The request frame being received, length word included. It grows with
    // the bytes that arrive, never ahead of them to the length announced.
    std::vector<std::uint8_t> in;
    std::size_t have = 0;
    int passed = -1;  // descriptor that came with the request
    Request request;  // decoded in place, so its buffers are reused
    // The reply frame being sent, and the descriptor that goes with it.
    std::vector<std::uint8_t> out;
    std::size_t sent = 0;
    int outFd = -1;
    // The capacity of both buffers as counted against the account.
    std::size_t counted = 0;
    ~Client() {
        for (int each : {fd, passed, outFd})
            if (each >= 0) close(each);
    }
};

namespace {

constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kGrowthStep = 64 * 1024;
// Buffers larger than this are given back once their frame is done, so an
// idle client keeps only a small buffer.
constexpr std::size_t kKeptBuffer = 64 * 1024;

std::uint32_t AnnouncedLength(const std::vector<std::uint8_t> &in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

void Trim(std::vector<std::uint8_t> &buffer) {
    if (buffer.capacity() > kKeptBuffer) std::vector<std::uint8_t>().swap(buffer);
}

int OpenReserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Tells a newcomer why it is not served (it reads the answer to its Hello
// even once the socket is closed) and closes it. A small frame always fits a
// new socket's buffer; the send never waits.
void TurnAway(int fd, const std::string &refusal) {
    std::vector<std::uint8_t> frame;
    EncodeReplyFrame(HelloReply{kProtocolVersion, static_cast<std::uint32_t>(getpid()), refusal}, frame);
    SendSome(fd, frame.data(), frame.size(), -1, MSG_DONTWAIT);
    close(fd);
}

// The peer's process, account and groups as they were when it connected.
bool PeerOf(int fd, Peer &peer) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    peer.pid = static_cast<std::uint32_t>(credentials.pid);
    peer.uid = static_cast<std::uint32_t>(credentials.uid);
    std::vector<gid_t> groups(64);
    for (;;) {
        length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) break;
        if (errno != ERANGE || length <= groups.size() * sizeof(gid_t)) return false;
        groups.resize(length / sizeof(gid_t));
    }
    peer.groups.assign(groups.begin(), groups.begin() + length / sizeof(gid_t));
    peer.groups.push_back(static_cast<std::uint32_t>(credentials.gid));
    return true;
}

}  // namespace

Server::Server(Machine &machine, DeviceSource &source) : fMachine(machine), fSource(source) {
    if (pipe2(fStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) fStopPipe[0] = fStopPipe[1] = -1;
    for (int &epoll : fEpolls) {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        // The stop pipe stays readable once written: every thread sees it.
        epoll_event stop{EPOLLIN, {.ptr = fStopPipe}};
        if (epoll >= 0 && fStopPipe[0] >= 0 && epoll_ctl(epoll, EPOLL_CTL_ADD, fStopPipe[0], &stop) != 0) {
            close(epoll);
            epoll = -1;
        }
    }
    fReserve = OpenReserve();
}

Server::~Server() {
    fClients.clear();
    for (int fd : fEpolls)
        if (fd >= 0) close(fd);
    for (int fd : {fListen, fReserve, fStopPipe[0], fStopPipe[1]})
        if (fd >= 0) close(fd);
}

bool Server::Listen(const std::string &path, std::string &error) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "socket path is empty or too long: " + path;
        return false;
    }
    if (fStopPipe[0] < 0 || std::find(std::begin(fEpolls), std::end(fEpolls), -1) != std::end(fEpolls)) {
        error = std::string("cannot make the stop pipe or the epoll set: ") + std::strerror(errno);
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
    fListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    epoll_event listener{EPOLLIN, {.ptr = &fListen}};
    if (epoll_ctl(fEpolls[0], EPOLL_CTL_ADD, fListen, &listener) != 0) {
        error = std::string("cannot watch the socket: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void Server::Stop() {
    char byte = 1;
    if (fStopPipe[1] >= 0) {
        ssize_t ignored = write(fStopPipe[1], &byte, 1);
        (void)ignored;
    }
}

void Server::Run() {
    if (fListen < 0) return;
    std::vector<std::thread> workers;
    unsigned shards = 1;
    for (; shards < kWorkers; ++shards) {
        try {
            workers.emplace_back([this, shards] { Work(fEpolls[shards]); });
        } catch (const std::system_error &) {
            break;  // fewer threads serve as well, only less in parallel
        }
    }
    fShards = shards;
    std::vector<std::thread> followers;
    for (unsigned i = 0; i < kFollowers; ++i) {
        try {
            followers.emplace_back([this] { Follow(); });
        } catch (const std::system_error &) {
            break;  // clients are then followed less often, if at all
        }
    }
    Work(fEpolls[0]);
    for (auto &worker : workers) worker.join();
    {
        std::lock_guard<std::mutex> lock(fFollowMutex);
        fStopping = true;
    }
    fFollowWake.notify_all();
    for (auto &follower : followers) follower.join();
    // Every worker is gone: end the sessions that are left.
    std::map<Client *, std::unique_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        clients.swap(fClients);
    }
    for (auto &[raw, client] : clients) fMachine.EndSession(client->session);
    clients.clear();
    fTurns.clear();
    // Remove the socket file only if it is still ours.
    struct stat now {};
    if (stat(fPath.c_str(), &now) == 0 && now.st_ino == fInode) unlink(fPath.c_str());
    close(fListen);
    fListen = -1;
}

void Server::Work(int epoll) {
    for (;;) {
        epoll_event event{};
        int n = epoll_wait(epoll, &event, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) continue;
        if (event.data.ptr == fStopPipe) return;
        if (event.data.ptr == &fListen) {
            AcceptAll();
            continue;
        }
        auto *client = static_cast<Client *>(event.data.ptr);
        if (!TakeTurn(*client)) continue;  // it waits for one of its account's turns
        if (!Serve(*client, false))
            Drop(client);
        else if (!client->out.empty() || !HandOver(*client))
            GiveBack(*client);
    }
}

bool Server::TakeTurn(Client &client) {
    std::lock_guard<std::mutex> lock(fTurnMutex);
    if (client.hasTurn) return true;  // passed on to it
    auto &turns = fTurns[client.account];
    if (turns.serving < kTurnsPerAccount) {
        ++turns.serving;
        client.hasTurn = true;
        return true;
    }
    turns.waiting.push_back(&client);
    return false;
}

bool Server::OthersWaiting(const Client &client) {
    std::lock_guard<std::mutex> lock(fTurnMutex);
    auto turns = fTurns.find(client.account);
    return turns != fTurns.end() && !turns->second.waiting.empty();
}

Server::Client *Server::PassTurn(Client &client) {
    std::lock_guard<std::mutex> lock(fTurnMutex);
    client.hasTurn = false;
    auto turns = fTurns.find(client.account);
    if (!turns->second.waiting.empty()) {
        Client *next = turns->second.waiting.front();
        turns->second.waiting.pop_front();
        next->hasTurn = true;
        return next;
    }
    if (--turns->second.serving == 0) fTurns.erase(turns);
    return nullptr;
}

void Server::GiveBack(Client &client) {
    // The turn goes to the account's longest waiting client first, so a
    // busy client asks again behind it.
    if (Client *next = PassTurn(client); next && !Arm(*next)) Drop(next);
    if (!Arm(client)) Drop(&client);
}

bool Server::Arm(Client &client) {
    epoll_event event{static_cast<std::uint32_t>((client.writing ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT), {.ptr = &client}};
    // Under the turn lock, which the thread that takes the client's next
    // event takes before it touches the client (TakeTurn): the set's own
    // hand-over orders the two threads, but not in a way ThreadSanitizer sees.
    std::lock_guard<std::mutex> lock(fTurnMutex);
    return epoll_ctl(client.epoll, EPOLL_CTL_MOD, client.fd, &event) == 0;
}

bool Server::HandOver(Client &client) {
    if (OthersWaiting(client)) return false;  // a follower would keep the turn they wait for
    std::lock_guard<std::mutex> lock(fFollowMutex);
    if (fIdleFollowers == 0 || fStopping) return false;
    --fIdleFollowers;
    fHandedOver.push_back(&client);
    fFollowWake.notify_one();
    return true;
}

void Server::Follow() {
    std::unique_lock<std::mutex> lock(fFollowMutex);
    for (;;) {
        ++fIdleFollowers;
        fFollowWake.wait(lock, [this] { return fStopping || !fHandedOver.empty(); });
        if (fStopping) return;  // a client still handed over is ended with the others
        Client *client = fHandedOver.back();
        fHandedOver.pop_back();
        lock.unlock();
        for (;;) {
            const auto served = client->served;
            if (!Serve(*client, true)) {
                Drop(client);
                client = nullptr;
                break;
            }
            // Quiet (the receive timed out), a reply waiting for room, the
            // account's other clients waiting for its turn, or the end of
            // serving: back to the set.
            if (client->served == served || !client->out.empty() || fStopping || OthersWaiting(*client)) break;
        }
        if (client) GiveBack(*client);
        lock.lock();
    }
}

void Server::AcceptAll() {
    if (fReserve < 0) fReserve = OpenReserve();
    for (;;) {
        // Blocking, so that a follower's receive waits (up to its timeout);
        // every other receive and every send is made with MSG_DONTWAIT.
        int fd = accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) break;
            // Out of descriptors: take the newcomer off the queue and close
            // it, so it learns at once and the queue does not stay readable.
            // A full table fails the accept even when nobody is queued, so
            // an empty queue ends the round (else this thread would spin,
            // and its shard and the stop request wait behind it).
            if (fReserve >= 0) {
                close(fReserve);
                fReserve = -1;
                int turnedAway = accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (turnedAway >= 0) close(turnedAway);
                fReserve = OpenReserve();
                if (fReserve >= 0) {
                    if (turnedAway >= 0) continue;
                    return;
                }
            }
            // Not even that: stop listening until a client leaves.
            std::lock_guard<std::mutex> lock(fMutex);
            fListenerParked = true;
            WatchListener(false);
            return;
        }
        Peer peer;
        const timeval quiet{0, kFollowQuietMilliseconds * 1000};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet) != 0 || !PeerOf(fd, peer)) {
            close(fd);
            continue;
        }
        std::string refusal;
        auto session = fMachine.BeginSession(peer, refusal);
        if (session == 0) {
            TurnAway(fd, refusal);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->account = peer.uid;
        client->session = session;
        client->epoll = fEpolls[fNextShard++ % fShards];
        auto *raw = client.get();
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fClients.emplace(raw, std::move(client));
        }
        epoll_event event{EPOLLIN | EPOLLONESHOT, {.ptr = raw}};
        if (epoll_ctl(raw->epoll, EPOLL_CTL_ADD, fd, &event) != 0) Drop(raw);
    }
}

void Server::WatchListener(bool on) {
    epoll_event event{on ? static_cast<std::uint32_t>(EPOLLIN) : 0u, {.ptr = &fListen}};
    epoll_ctl(fEpolls[0], EPOLL_CTL_MOD, fListen, &event);
}

void Server::Drop(Client *client) {
    // Out of its set before it goes: closing the socket alone leaves the
    // registration in place while anything else still holds the socket's
    // file, and the set would then hand this thread a freed client.
    epoll_ctl(client->epoll, EPOLL_CTL_DEL, client->fd, nullptr);
    if (client->hasTurn)
        if (Client *next = PassTurn(*client); next && !Arm(*next)) Drop(next);
    fMachine.EndSession(client->session);
    fMachine.ReleaseClosedQueues();
    std::unique_ptr<Client> gone;
    bool unpark = false;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto it = fClients.find(client);
        if (it != fClients.end()) {
            gone = std::move(it->second);
            fClients.erase(it);
        }
        unpark = fListenerParked;
        fListenerParked = false;
    }
    gone.reset();  // closes its socket now, not at some later accept
    if (unpark) WatchListener(true);
}

bool Server::Flush(Client &client) {
    while (client.sent < client.out.size()) {
        ssize_t n = SendSome(client.fd, client.out.data() + client.sent, client.out.size() - client.sent,
                             client.sent == 0 ? client.outFd : -1, MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        client.sent += static_cast<std::size_t>(n);
    }
    if (client.outFd >= 0) close(client.outFd);
    client.outFd = -1;
    client.out.clear();
    client.sent = 0;
    Trim(client.out);
    Count(client, client.in.capacity());
    return true;
}

bool Server::Count(Client &client, std::size_t inCapacity) {
    const std::size_t now = inCapacity + client.out.capacity();
    if (now == client.counted) return true;
    if (!fMachine.CountBuffers(client.session, static_cast<std::int64_t>(now) - static_cast<std::int64_t>(client.counted)))
        return false;
    client.counted = now;
    return true;
}

void Server::Handle(Client &client, int passed) {
    auto *control = std::get_if<ControlRequest>(&client.request);
    if (!control) return fMachine.Handle(client.session, client.request, passed, &client.outFd, client.out);
    if (passed >= 0) close(passed);
    client.outFd = -1;
    ControlCaller caller{fMachine.CountRequest(client.session), client.session};
    EncodeReplyFrame(RunControl(fMachine, fSource, control->args, caller), client.out);
    // What the reply was counted at (before it was made) becomes the count
    // of its frame, then brought to what the frame holds.
    client.counted += caller.counted;
}

bool Server::Serve(Client &client, bool wait) {
    if (!client.out.empty()) {
        // A reply that did not fit at once.
        if (!Flush(client)) return false;
        client.writing = !client.out.empty();
        return true;
    }
    for (;;) {
        std::size_t end = kFirstRead;
        if (client.have >= 4) {
            std::uint32_t length = AnnouncedLength(client.in);
            if (length > kMaxFrameSize) return false;
            end = 4 + static_cast<std::size_t>(length);
            if (client.have == end) break;
        }
        if (client.have > end) return false;  // more than one frame: the peer broke the protocol
        std::size_t room = std::min(end, client.have + std::max(client.have, kGrowthStep)) - client.have;
        if (client.in.capacity() < client.have + room) {
            // Counted before it is taken; a frame the account has no room
            // for loses its socket, as it cannot be read to its end.
            if (!Count(client, client.have + room)) return false;
            client.in.reserve(client.have + room);
            Count(client, client.in.capacity());
        }
        if (client.in.size() < client.have + room) client.in.resize(client.have + room);
        ssize_t n = ReceiveSome(client.fd, client.in.data() + client.have, room, &client.passed, wait ? 0 : MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        client.have += static_cast<std::size_t>(n);
        // Only the first receive waits: a frame that trickles in is
        // gathered in the set, and cannot hold a follower for long.
        wait = false;
    }
    bool decoded = DecodeRequest(client.in.data() + 4, client.have - 4, client.request);
    const bool large = client.have > kKeptBuffer;
    int passed = client.passed;
    client.passed = -1;
    client.have = 0;
    Trim(client.in);
    Count(client, client.in.capacity());
    if (!decoded) {
        if (passed >= 0) close(passed);
        return false;  // a peer that speaks garbage loses its socket
    }
    Handle(client, passed);
    ++client.served;
    if (large) client.request = Request{};
    if (client.out.size() - 4 > kMaxFrameSize) return false;
    // A reply the account has no room to keep while it waits to be read
    // ends the socket (it is given back at once).
    if (!Count(client, client.in.capacity())) return false;
    if (!Flush(client)) return false;
    client.writing = !client.out.empty();
    fMachine.ReleaseClosedQueues();
    return true;
}

}  // namespace CantorEmulator
