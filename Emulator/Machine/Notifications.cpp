// Notification ports and matching notifications.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <utility>

#include "MachineState.h"

namespace CantorEmulator {

// Tells clients about registry changes in two steps: the event waits in the port's pending queue,
// and a small signal on the port's socket prompts the client to fetch it with a TakeEvents
// request. A client registers a port first and then adds notifications that name it. Notify relies
// on the port of each notification being in fPorts, so DropPort removes a port's notifications
// along with it. The counts in the session and its account change together with the maps and must
// stay in step with them.
void Machine::QueueEvent(Port &port, const MatchEvent &event) {
    // With 1030 events and no take, the first 1024 stay and 6 are dropped. The signal goes out
    // even for a dropped event, which gives a client that lost an earlier signal another prompt.
    if (port.pending.size() < kMaxPendingEventsPerPort)
        port.pending.push_back(event);
    else
        port.overflowed = true;
    Signal(port, PortSignal::kEvents, 0);
}

// The ids must still be known to the registry, as the entry is used without a null check. Find
// also answers gone entries that are kept, and these retain their class chain, so terminated
// entries can be matched after their removal.
void Machine::Notify(const std::vector<std::uint64_t> &entries, std::uint32_t kind) {
    for (auto id : entries) {
        const auto *entry = fRegistry.Find(id);
        for (auto &[nid, notification] : fNotifications) {
            if (notification->kind != kind || !entry->ConformsTo(notification->className)) continue;
            QueueEvent(*fPorts.at(notification->port), MatchEvent{nid, notification->cookie, notification->kind, id});
        }
    }
}

void Machine::Signal(Port &port, std::uint32_t kind, std::uint64_t reference) {
    std::uint8_t buf[kPortSignalSize];
    // Only an interrupted send is repeated; any other failure ends the loop and the signal is
    // lost. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, which by default would end the
    // whole emulator.
    EncodePortSignal(PortSignal{kind, reference}, buf);
    // Never block on a slow client: a full port drops the signal, as a full
    // Mach port would. Matching events stay queued until taken (QueueEvent).
    while (send(port.fd, buf, sizeof buf, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// Forgets a port and what hangs on it; an unknown id does nothing. The owning session must still
// be in fSessions, because its counts are reduced here.
void Machine::DropPort(std::uint64_t id) {
    auto port = fPorts.find(id);
    if (port == fPorts.end()) return;
    auto &session = *fSessions.at(port->second->session);
    for (auto it = fNotifications.begin(); it != fNotifications.end();) {
        if (it->second->port != id) {
            ++it;
            continue;
        }
        --session.notifications;
        it = fNotifications.erase(it);
    }
    // Connections outlive their port. 0 can stand for no port because handles are numbered from 1.
    for (auto &[cid, connection] : fConnections)
        if (connection->port == id) connection->port = 0;
    --session.ports;
    --AccountOf(session).descriptors;
    // Erasing the record closes the descriptor in ~Port, matching the one just taken off the
    // account's count.
    fPorts.erase(port);
}

namespace {

// A port is one end of a pair of unnamed local datagram or packet sockets.
// Anything else (a socket connected to a named one, a file) would have the
// emulator write its signals, as whoever runs it, wherever the client chose.
bool IsPortSocket(int fd) {
    int domain = 0, type = 0;
    socklen_t length = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return false;
    // getsockopt overwrites the length with what it wrote, so it is set anew before each call.
    length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || (type != SOCK_SEQPACKET && type != SOCK_DGRAM))
        return false;
    sockaddr_un peer{};
    length = sizeof peer;
    // For an unnamed peer the address is just its family, so the length comes back as 2 bytes on
    // Linux; a named peer gives more, and an unconnected socket makes the call fail.
    return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && length == sizeof(sa_family_t);
}

}  // namespace

CANTOR_SERVE(RegisterPortRequest) {
    if (receivedFd < 0) return PortReply{R::kBadArgument, 0};
    // The descriptor is this handler's to close until a Port record holds it, so each refusal from
    // here on closes it.
    if (!IsPortSocket(receivedFd)) {
        close(receivedFd);
        return PortReply{R::kBadArgument, 0};
    }
    auto &account = AccountOf(session);
    if (session.ports >= kMaxPortsPerClient || account.descriptors >= kMaxDescriptorsPerAccount) {
        close(receivedFd);
        return PortReply{R::kNoResources, 0};
    }
    ++session.ports;
    ++account.descriptors;
    auto port = std::make_unique<Port>();
    port->id = fNextHandle++;
    port->session = session.id;
    port->fd = receivedFd;
    auto id = port->id;
    fPorts.emplace(id, std::move(port));
    return PortReply{R::kSuccess, id};
}

CANTOR_SERVE(UnregisterPortRequest) {
    auto it = fPorts.find(request.port);
    // Another session's port gets the same answer as one that does not exist.
    if (it == fPorts.end() || it->second->session != session.id) return ResultReply{R::kBadArgument};
    DropPort(request.port);
    return ResultReply{R::kSuccess};
}

CANTOR_SERVE(AddNotificationRequest) {
    NotificationReply reply;
    auto it = fPorts.find(request.port);
    // A class name of 256 bytes is still accepted, one of 257 is refused. All checks come before
    // any count changes, so a refusal leaves nothing to undo.
    if (it == fPorts.end() || it->second->session != session.id ||
        (request.kind != AddNotificationRequest::kFirstMatch && request.kind != AddNotificationRequest::kTerminated) ||
        request.className.size() > kMaxNameBytes) {
        reply.result = R::kBadArgument;
        return reply;
    }
    if (session.notifications >= kMaxNotificationsPerClient) {
        reply.result = R::kNoResources;
        return reply;
    }
    ++session.notifications;
    auto notification = std::make_unique<Notification>();
    notification->id = fNextHandle++;
    notification->session = session.id;
    notification->port = request.port;
    notification->cookie = request.cookie;
    notification->kind = request.kind;
    notification->className = request.className;
    reply.notification = notification->id;
    fNotifications.emplace(notification->id, std::move(notification));
    // Entries already present are answered here and not queued as events; for kTerminated the list
    // stays empty.
    if (request.kind == AddNotificationRequest::kFirstMatch) reply.existing = fRegistry.Matching(request.className);
    return reply;
}

CANTOR_SERVE(RemoveNotificationRequest) {
    auto it = fNotifications.find(request.notification);
    if (it == fNotifications.end() || it->second->session != session.id) return ResultReply{R::kBadArgument};
    auto port = fPorts.find(it->second->port);
    // Events already waiting for this notification go too, so a later take cannot return its
    // cookie. A signal sent for them may then find nothing to fetch.
    if (port != fPorts.end())
        std::erase_if(port->second->pending,
                      [&](const MatchEvent &event) { return event.notification == request.notification; });
    --session.notifications;
    fNotifications.erase(it);
    return ResultReply{R::kSuccess};
}

CANTOR_SERVE(TakeEventsRequest) {
    EventsReply reply;
    auto it = fPorts.find(request.port);
    // An unknown or foreign port yields an empty reply, the same as a port with nothing waiting.
    if (it == fPorts.end() || it->second->session != session.id) return reply;
    reply.events.assign(it->second->pending.begin(), it->second->pending.end());
    it->second->pending.clear();
    // Reading the flag clears it, so one loss is reported by one take only.
    reply.overflowed = std::exchange(it->second->overflowed, false);
    return reply;
}

}  // namespace CantorEmulator
