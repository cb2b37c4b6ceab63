#include "Machine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "ControlCommand.h"
#include "DataQueueLayout.h"
#include "MachineState.h"

namespace CantorEmulator {

namespace R = IOReturnCodes;

namespace {

constexpr const char *kUserClientClass = "VeltoUsbCantorUserClientDevice";
constexpr const char *kUsbDeviceClass = "IOUSBDevice";

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kKeptLineBuffer = 64 * 1024;

// "0x" and at least `digits` lower-case hex digits.
char *PutHex(char *at, std::uint64_t value, int digits) {
    char buf[16];
    int n = 0;
    while (value != 0) {
        buf[15 - n++] = kHexDigits[value & 0xF];
        value >>= 4;
    }
    while (n < digits && n < 16) buf[15 - n++] = '0';
    *at++ = '0';
    *at++ = 'x';
    std::memcpy(at, buf + 16 - n, static_cast<std::size_t>(n));
    return at + n;
}

std::string Hex(std::uint64_t value, int digits) {
    char buf[18];
    return std::string(buf, PutHex(buf, value, digits));
}

// Writes one line into a buffer made large enough for it beforehand, so
// that no piece is checked for room or allocates (every method call logs a
// line with several numbers).
class LineWriter {
public:
    LineWriter(std::string &buffer, std::size_t most) {
        if (buffer.size() < most) buffer.resize(most);
        fStart = fAt = buffer.data();
    }
    template <std::size_t N>
    void Text(const char (&text)[N]) {
        std::memcpy(fAt, text, N - 1);
        fAt += N - 1;
    }
    void Text(std::string_view text) {
        std::memcpy(fAt, text.data(), text.size());
        fAt += text.size();
    }
    void Char(char c) { *fAt++ = c; }
    void Decimal(std::uint64_t value) { fAt = std::to_chars(fAt, fAt + 20, value).ptr; }
    void Hex(std::uint64_t value, int digits) { fAt = PutHex(fAt, value, digits); }
    // The bytes in hex, at most Machine::kMaxLoggedStructBytes of them
    // (then their count); "-" for none.
    void HexBytes(const std::vector<std::uint8_t> &bytes) {
        if (bytes.empty()) return Char('-');
        std::size_t shown = std::min(bytes.size(), Machine::kMaxLoggedStructBytes);
        for (std::size_t i = 0; i < shown; ++i) {
            *fAt++ = kHexDigits[bytes[i] >> 4];
            *fAt++ = kHexDigits[bytes[i] & 0xF];
        }
        if (shown == bytes.size()) return;
        Text("...(");
        Decimal(bytes.size());
        Text(" bytes)");
    }
    // Room HexBytes needs at most.
    static std::size_t HexBytesRoom(const std::vector<std::uint8_t> &bytes) {
        return 2 * std::min(bytes.size(), Machine::kMaxLoggedStructBytes) + 32;
    }
    std::string_view Line() const { return {fStart, static_cast<std::size_t>(fAt - fStart)}; }

private:
    char *fStart;
    char *fAt;
};

// A client's text in the call log: as it is when plain (every entry point
// our clients use), else quoted and escaped, a long one cut; `-` for none.
// `quoted` holds what is shown when it is not the text itself.
std::string_view ClientText(const std::string &text, std::string &quoted) {
    if (text.empty()) return "-";
    const bool plain = text.size() <= Machine::kMaxLoggedTextBytes &&
                       std::all_of(text.begin(), text.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                       });
    if (plain) return text;
    quoted = QuoteText(text, Machine::kMaxLoggedTextBytes);
    return quoted;
}

}  // namespace

std::string ResultText(std::int32_t result) { return Hex(static_cast<std::uint32_t>(result), 8); }

Machine::Machine(DeviceAccess access) : fAccess(std::move(access)) {}

Machine::~Machine() {
    std::lock_guard<std::mutex> lock(fMutex);
    fConnections.clear();
    fNotifications.clear();
    fPorts.clear();
}

// ---- helpers (fMutex held) ------------------------------------------------

void Machine::Log(std::uint64_t device, const std::string &line) {
    LineWriter writer(fLine, line.size() + 21);
    writer.Decimal(device);
    writer.Char(' ');
    writer.Text(line);
    Record(device, writer.Line());
}

void Machine::Record(std::uint64_t device, std::string_view text) {
    fLog.Add(device, text, Clock::now(), fLogAccount);
    // A line buffer grown for one long line (a large property list) is not kept.
    if (fLine.capacity() > kKeptLineBuffer) std::string().swap(fLine);
}

Machine::Account &Machine::AccountOf(const Session &session) { return fAccounts[session.uid]; }

void Machine::QueueEvent(Port &port, const MatchEvent &event) {
    if (port.pending.size() < kMaxPendingEventsPerPort)
        port.pending.push_back(event);
    else
        port.overflowed = true;
    Signal(port, PortSignal::kEvents, 0);
}

void Machine::Notify(const std::vector<std::uint64_t> &entries, std::uint32_t kind) {
    for (auto id : entries) {
        const auto *entry = fRegistry.Find(id);
        for (auto &[nid, notification] : fNotifications) {
            if (notification->kind != kind || !entry->ConformsTo(notification->className)) continue;
            QueueEvent(*fPorts.at(notification->port), MatchEvent{nid, notification->cookie, notification->kind, id});
        }
    }
}

void Machine::DropIfUnused(std::uint64_t id) {
    auto it = fDevices.find(id);
    if (it != fDevices.end() && !it->second->plugged && it->second->connections == 0) fDevices.erase(it);
}

void Machine::Signal(Port &port, std::uint32_t kind, std::uint64_t reference) {
    std::uint8_t buf[kPortSignalSize];
    EncodePortSignal(PortSignal{kind, reference}, buf);
    // Never block on a slow client: a full port drops the signal, as a full
    // Mach port would. Matching events stay queued until taken (QueueEvent).
    while (send(port.fd, buf, sizeof buf, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

Machine::Device *Machine::UsbDeviceOfEntry(std::uint64_t entryId, std::int32_t &refusal, std::uint64_t &logAs) {
    const auto *entry = fRegistry.Find(entryId);
    if (entry && entry->ClassName() == kUsbDeviceClass) {
        logAs = entry->device;
        auto *device = DeviceOfEntry(entryId);
        if (entry->alive && device) return device;
        refusal = R::kNoDevice;
        return nullptr;
    }
    refusal = !entry && fRegistry.Removed(entryId) ? R::kNoDevice : R::kBadArgument;
    return nullptr;
}

Machine::Device *Machine::DeviceOfEntry(std::uint64_t entry) {
    const auto *e = fRegistry.Find(entry);
    if (!e) return nullptr;
    auto it = fDevices.find(e->device);
    return it == fDevices.end() ? nullptr : it->second.get();
}

void Machine::Publish(Device &device) {
    std::vector<std::uint64_t> added;
    auto &usb = fRegistry.Add(kRootEntry, device.id, {kUsbDeviceClass});
    usb.properties.Set("idVendor", PropertyValue::Unsigned(device.setup.vendor, 16));
    usb.properties.Set("idProduct", PropertyValue::Unsigned(device.setup.product, 16));
    usb.properties.Set("bcdDevice", PropertyValue::Unsigned(device.setup.bcd, 16));
    usb.properties.Set("locationID", PropertyValue::Unsigned(device.location, 32));
    device.usbEntry = usb.id;
    added.push_back(usb.id);
    if (device.setup.driverType) {
        auto &driver = fRegistry.Add(device.usbEntry, device.id, {"VeltoUsbCantorDriver"});
        driver.properties.Set("VeltoDriverType", PropertyValue::String(*device.setup.driverType));
        added.push_back(driver.id);
        auto driverId = driver.id;
        added.push_back(fRegistry.Add(driverId, device.id, {kUserClientClass}).id);
        added.push_back(fRegistry.Add(device.usbEntry, device.id, {"VeltoUsbCantorAudioDevice", "IOAudioDevice"}).id);
    }
    Notify(added, AddNotificationRequest::kFirstMatch);
}

bool Machine::PostToConnection(Connection &connection, const std::vector<std::uint8_t> &bytes, const char *reason) {
    auto status = DataQueue::Enqueue(connection.queue->memory, connection.queue->size, bytes.data(),
                                     static_cast<std::uint32_t>(bytes.size()));
    Log(connection.device, std::string("queue-entry conn=") + std::to_string(connection.id) + " size=" +
                               std::to_string(bytes.size()) + " reason=" + reason +
                               (status == DataQueue::Status::kOk ? " queued=yes" : " queued=no"));
    if (status != DataQueue::Status::kOk) return false;
    if (connection.port) {
        auto it = fPorts.find(connection.port);
        if (it != fPorts.end()) Signal(*it->second, PortSignal::kDataAvailable, connection.id);
    }
    return true;
}

void Machine::PostEnding(Connection &connection, const char *reason) {
    if (connection.endingPosted || connection.dead) return;
    connection.endingPosted = true;
    if (connection.queue) PostToConnection(connection, EndingMessage(), reason);
}

void Machine::Withdraw(Device &device, const char *reason) {
    for (auto &[id, connection] : fConnections) {
        if (connection->device != device.id || connection->dead) continue;
        PostEnding(*connection, reason);
        connection->dead = true;
        connection->opened = false;
    }
    device.openedBy = 0;
    Notify(fRegistry.Remove(device.usbEntry), AddNotificationRequest::kTerminated);
    device.usbEntry = 0;
}

void Machine::CloseConnection(std::uint64_t id, const char *reason) {
    auto it = fConnections.find(id);
    if (it == fConnections.end()) return;
    auto &connection = *it->second;
    PostEnding(connection, reason);
    auto &session = *fSessions.at(connection.session);
    --session.connections;
    const auto device = connection.device;
    --fDevices.at(device)->connections;
    if (connection.queue) {
        auto &account = AccountOf(session);
        --account.descriptors;
        account.queueBytes -= connection.queue->size;
        fClosedQueues.push_back(std::move(connection.queue));
        fHasClosedQueues = true;
    }
    fConnections.erase(it);
    DropIfUnused(device);
}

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
    for (auto &[cid, connection] : fConnections)
        if (connection->port == id) connection->port = 0;
    --session.ports;
    --AccountOf(session).descriptors;
    fPorts.erase(port);
}

// ---- sessions -------------------------------------------------------------

void Machine::ReleaseClosedQueues() {
    if (!fHasClosedQueues) return;
    std::vector<std::unique_ptr<Queue>> closed;
    std::lock_guard<std::mutex> lock(fMutex);
    closed.swap(fClosedQueues);
    fHasClosedQueues = false;
    // Unlocked before `closed` goes: its destruction unmaps and closes.
}

std::uint64_t Machine::BeginSession(const Peer &peer, std::string &refusal) {
    std::lock_guard<std::mutex> lock(fMutex);
    const auto uid = peer.uid;
    auto &account = fAccounts[uid];
    if (account.clients >= kMaxClientsPerAccount) {
        refusal = "account " + std::to_string(uid) + " holds the most connections allowed (" +
                  std::to_string(kMaxClientsPerAccount) + " call sockets); close one and try again";
        return 0;
    }
    if (account.descriptors >= kMaxDescriptorsPerAccount) {
        refusal = "account " + std::to_string(uid) + " holds the most descriptors allowed (" +
                  std::to_string(kMaxDescriptorsPerAccount) +
                  ": call sockets, notification ports and data queues); close some and try again";
        return 0;
    }
    ++account.clients;
    ++account.descriptors;  // the call socket
    auto session = std::make_unique<Session>();
    session->id = fNextHandle++;
    session->pid = peer.pid;
    session->uid = uid;
    session->mayDriveUsb = uid == 0 || uid == fAccess.owner;
    session->mayUseMixer = session->mayDriveUsb ||
                           (fAccess.group && std::find(peer.groups.begin(), peer.groups.end(), *fAccess.group) !=
                                                 peer.groups.end());
    auto id = session->id;
    fSessions.emplace(id, std::move(session));
    return id;
}

void Machine::EndSession(std::uint64_t session) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLogAccount = fSessions.at(session)->uid;
    std::vector<std::uint64_t> connections, ports;
    for (auto &[id, connection] : fConnections)
        if (connection->session == session) connections.push_back(id);
    for (auto id : connections) {
        Log(fConnections[id]->device, "service-close conn=" + std::to_string(id) +
                                          " result=0x00000000 reason=client-gone pid=" +
                                          std::to_string(fSessions[session]->pid));
        CloseConnection(id, "client-gone");
    }
    for (auto &[id, device] : fDevices)
        if (device->openedBy == session) device->openedBy = 0;
    for (auto &[id, port] : fPorts)
        if (port->session == session) ports.push_back(id);
    for (auto id : ports) DropPort(id);
    for (auto it = fNotifications.begin(); it != fNotifications.end();)
        it = it->second->session == session ? fNotifications.erase(it) : std::next(it);
    auto found = fSessions.find(session);
    auto uid = found->second->uid;
    auto &account = fAccounts[uid];
    --account.clients;
    --account.descriptors;
    account.bufferBytes -= found->second->bufferBytes;
    if (account.clients == 0 && account.descriptors == 0 && account.queueBytes == 0 && account.bufferBytes == 0)
        fAccounts.erase(uid);
    fSessions.erase(found);
}

bool Machine::CountBuffers(std::uint64_t sessionId, std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(fMutex);
    return CountBuffersLocked(*fSessions.at(sessionId), bytes);
}

bool Machine::CountBuffersLocked(Session &session, std::int64_t bytes) {
    auto &account = AccountOf(session);
    const auto amount = static_cast<std::uint64_t>(bytes < 0 ? -bytes : bytes);
    if (bytes < 0) {
        account.bufferBytes -= amount;
        session.bufferBytes -= amount;
        return true;
    }
    if (account.bufferBytes + amount > kMaxBufferBytesPerAccount) return false;
    account.bufferBytes += amount;
    session.bufferBytes += amount;
    return true;
}

// ---- requests -------------------------------------------------------------

#define SERVE(Type) \
    template <>     \
    Type::Reply Machine::Serve<Type>(Session & session, const Type &request, int receivedFd, int *replyFd)

SERVE(HelloRequest) {
    session.name = request.client.substr(0, CutLength(request.client, kMaxNameBytes));
    return HelloReply{kProtocolVersion, static_cast<std::uint32_t>(getpid()), ""};
}

EntryListReply Machine::Listed(std::vector<std::uint64_t> entries) const {
    EntryListReply reply;
    reply.classes.reserve(entries.size());
    for (auto id : entries) {
        const auto *entry = fRegistry.Find(id);
        reply.classes.push_back(EntryClasses{entry ? entry->classChain : std::vector<std::string>{}});
    }
    reply.entries = std::move(entries);
    return reply;
}

SERVE(MatchServicesRequest) { return Listed(fRegistry.Matching(request.className)); }

SERVE(GetEntryInfoRequest) {
    EntryInfoReply reply;
    if (const auto *entry = fRegistry.Find(request.entry)) {
        reply.alive = entry->alive;
        reply.className = entry->ClassName();
        reply.classChain = entry->classChain;
        reply.name = entry->ClassName();
        reply.parent = entry->parent;
        reply.device = entry->device;
    }
    return reply;
}

SERVE(GetChildrenRequest) {
    const auto *entry = fRegistry.FindLive(request.entry);
    return Listed(entry ? entry->children : std::vector<std::uint64_t>{});
}

SERVE(GetDescendantsRequest) { return Listed(fRegistry.Descendants(request.entry)); }

SERVE(GetPropertyRequest) {
    PropertyReply reply;
    if (const auto *entry = fRegistry.FindLive(request.entry))
        if (const auto *value = entry->properties.Find(request.key)) {
            reply.found = true;
            reply.value = *value;
        }
    return reply;
}

SERVE(GetPropertiesRequest) {
    PropertyReply reply;
    if (const auto *entry = fRegistry.FindLive(request.entry)) {
        reply.found = true;
        reply.value = entry->properties;
    }
    return reply;
}

SERVE(SetPropertiesRequest) {
    const auto *entry = fRegistry.Find(request.entry);
    if (!entry) return ResultReply{fRegistry.Removed(request.entry) ? R::kNoDevice : R::kBadArgument};
    std::int32_t result = R::kSuccess;
    if (!entry->alive)
        result = R::kNoDevice;
    else if (entry->ClassName() != kUserClientClass)
        result = R::kUnsupported;
    else if (!session.mayUseMixer)
        result = R::kNotPrivileged;
    else if (request.properties.kind != PropertyValue::Kind::Dictionary)
        result = R::kBadArgument;
    Log(entry->device, "set-properties entry=" + std::to_string(request.entry) +
                           " properties=" + request.properties.Describe(kMaxLoggedTextBytes) +
                           " result=" + ResultText(result) +
                           " pid=" + std::to_string(session.pid));
    return ResultReply{result};
}

namespace {

// A port is one end of a pair of unnamed local datagram or packet sockets.
// Anything else (a socket connected to a named one, a file) would have the
// emulator write its signals, as whoever runs it, wherever the client chose.
bool IsPortSocket(int fd) {
    int domain = 0, type = 0;
    socklen_t length = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return false;
    length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || (type != SOCK_SEQPACKET && type != SOCK_DGRAM))
        return false;
    sockaddr_un peer{};
    length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && length == sizeof(sa_family_t);
}

}  // namespace

SERVE(RegisterPortRequest) {
    if (receivedFd < 0) return PortReply{R::kBadArgument, 0};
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

SERVE(UnregisterPortRequest) {
    auto it = fPorts.find(request.port);
    if (it == fPorts.end() || it->second->session != session.id) return ResultReply{R::kBadArgument};
    DropPort(request.port);
    return ResultReply{R::kSuccess};
}

SERVE(AddNotificationRequest) {
    NotificationReply reply;
    auto it = fPorts.find(request.port);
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
    if (request.kind == AddNotificationRequest::kFirstMatch) reply.existing = fRegistry.Matching(request.className);
    return reply;
}

SERVE(RemoveNotificationRequest) {
    auto it = fNotifications.find(request.notification);
    if (it == fNotifications.end() || it->second->session != session.id) return ResultReply{R::kBadArgument};
    auto port = fPorts.find(it->second->port);
    if (port != fPorts.end())
        std::erase_if(port->second->pending,
                      [&](const MatchEvent &event) { return event.notification == request.notification; });
    --session.notifications;
    fNotifications.erase(it);
    return ResultReply{R::kSuccess};
}

SERVE(TakeEventsRequest) {
    EventsReply reply;
    auto it = fPorts.find(request.port);
    if (it == fPorts.end() || it->second->session != session.id) return reply;
    reply.events.assign(it->second->pending.begin(), it->second->pending.end());
    it->second->pending.clear();
    reply.overflowed = std::exchange(it->second->overflowed, false);
    return reply;
}

SERVE(ServiceOpenRequest) {
    ConnectionReply reply;
    const auto *entry = fRegistry.Find(request.entry);
    if (!entry || request.entry == kRootEntry) {
        reply.result = fRegistry.Removed(request.entry) ? R::kNoDevice : R::kBadArgument;
        return reply;
    }
    auto *device = DeviceOfEntry(request.entry);
    if (!entry->alive)
        reply.result = R::kNoDevice;
    else if (entry->ClassName() != kUserClientClass)
        reply.result = R::kUnsupported;
    else if (request.type != 0)
        reply.result = R::kBadArgument;
    else if (!session.mayUseMixer)
        reply.result = R::kNotPrivileged;
    else if (device && device->faults.refuseConnection)
        reply.result = *device->faults.refuseConnection;
    else if (session.connections >= kMaxConnectionsPerClient)
        reply.result = R::kNoResources;
    if (reply.result == R::kSuccess) {
        ++session.connections;
        ++device->connections;
        auto connection = std::make_unique<Connection>();
        connection->id = fNextHandle++;
        connection->session = session.id;
        connection->device = entry->device;
        connection->entry = request.entry;
        reply.connection = connection->id;
        fConnections.emplace(connection->id, std::move(connection));
    }
    Log(entry->device, "service-open conn=" + std::to_string(reply.connection) + " type=" +
                           std::to_string(request.type) + " result=" + ResultText(reply.result) +
                           " pid=" + std::to_string(session.pid));
    return reply;
}

SERVE(ServiceCloseRequest) {
    auto it = fConnections.find(request.connection);
    if (it == fConnections.end() || it->second->session != session.id) return ResultReply{R::kBadArgument};
    Log(it->second->device, "service-close conn=" + std::to_string(request.connection) +
                                " result=0x00000000 reason=closed pid=" + std::to_string(session.pid));
    CloseConnection(request.connection, "service-close");
    return ResultReply{R::kSuccess};
}

void Machine::ServeCall(Session &session, const CallMethodRequest &request, CallMethodReply &reply) {
    auto it = fConnections.find(request.connection);
    if (it == fConnections.end() || it->second->session != session.id) {
        reply.result = R::kBadArgument;
        reply.scalarOutputs.clear();
        reply.structOutput.clear();
        return;
    }
    auto &connection = *it->second;
    auto &device = *fDevices.at(connection.device);
    RunMethod(connection, device, request, reply);
    const int digits = request.scalarBits == 32 ? 8 : 16;
    std::string quoted;
    const std::string_view via = ClientText(request.entryPoint, quoted);
    LineWriter line(fLine, 200 + 19 * request.scalarInputs.size() + LineWriter::HexBytesRoom(request.structInput) +
                               via.size());
    line.Decimal(device.id);
    line.Text(" call selector=");
    line.Decimal(request.selector);
    line.Text(" method=");
    line.Text(MethodName(request));
    line.Text(" scalars=");
    for (std::size_t i = 0; i < request.scalarInputs.size(); ++i) {
        if (i) line.Char(',');
        line.Hex(request.scalarInputs[i], digits);
    }
    if (request.scalarInputs.empty()) line.Char('-');
    line.Text(" struct=");
    line.HexBytes(request.structInput);
    line.Text(" result=");
    line.Hex(static_cast<std::uint32_t>(reply.result), 8);
    line.Text(" conn=");
    line.Decimal(connection.id);
    line.Text(" via=");
    line.Text(via);
    line.Text(" pid=");
    line.Decimal(session.pid);
    Record(device.id, line.Line());
}

SERVE(SetNotificationPortRequest) {
    auto it = fConnections.find(request.connection);
    if (it == fConnections.end() || it->second->session != session.id || request.type != 1)
        return ResultReply{R::kBadArgument};
    if (request.port != 0) {
        auto port = fPorts.find(request.port);
        if (port == fPorts.end() || port->second->session != session.id) return ResultReply{R::kBadArgument};
    }
    if (it->second->dead) return ResultReply{R::kNoDevice};
    it->second->port = request.port;
    it->second->reference = request.reference;
    return ResultReply{R::kSuccess};
}

SERVE(MapMemoryRequest) {
    auto it = fConnections.find(request.connection);
    if (it == fConnections.end() || it->second->session != session.id || request.memoryType != 0)
        return MapReply{R::kBadArgument, 0};
    auto &connection = *it->second;
    if (connection.dead) return MapReply{R::kNoDevice, 0};
    if (!connection.queue) {
        auto &device = *fDevices.at(connection.device);
        auto &account = AccountOf(session);
        auto queue = std::make_unique<Queue>();
        queue->size = device.faults.queueSize.value_or(kDefaultQueueMemorySize);
        if (account.descriptors >= kMaxDescriptorsPerAccount) return MapReply{R::kNoResources, 0};
        if (account.queueBytes + queue->size > kMaxQueueBytesPerAccount) return MapReply{R::kNoMemory, 0};
        // Sealed at its size before anyone else holds it: a client that could
        // shrink it would make the driver's next write into it kill the machine.
        queue->fd = memfd_create("cantor-data-queue", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (queue->fd < 0 || ftruncate(queue->fd, static_cast<off_t>(queue->size)) != 0 ||
            fcntl(queue->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            return MapReply{R::kNoMemory, 0};
        void *memory = mmap(nullptr, queue->size, PROT_READ | PROT_WRITE, MAP_SHARED, queue->fd, 0);
        if (memory == MAP_FAILED) return MapReply{R::kNoMemory, 0};
        queue->memory = memory;
        DataQueue::Initialize(queue->memory, queue->size);
        ++account.descriptors;
        account.queueBytes += queue->size;
        connection.queue = std::move(queue);
    }
    *replyFd = dup(connection.queue->fd);
    if (*replyFd < 0) return MapReply{R::kNoMemory, 0};
    connection.mapped = true;
    return MapReply{R::kSuccess, connection.queue->size};
}

SERVE(UnmapMemoryRequest) {
    auto it = fConnections.find(request.connection);
    if (it == fConnections.end() || it->second->session != session.id || request.memoryType != 0 ||
        !it->second->mapped)
        return ResultReply{R::kBadArgument};
    it->second->mapped = false;
    return ResultReply{R::kSuccess};
}

namespace {
std::string Pid(std::uint32_t pid) { return " pid=" + std::to_string(pid); }
}  // namespace

SERVE(PlugInCreateRequest) {
    const auto *entry = fRegistry.Find(request.entry);
    if (!entry || request.entry == kRootEntry)
        return ResultReply{fRegistry.Removed(request.entry) ? R::kNoDevice : R::kBadArgument};
    std::int32_t result = !entry->alive                          ? R::kNoDevice
                          : entry->ClassName() != kUsbDeviceClass ? R::kUnsupported
                                                                  : R::kSuccess;
    Log(entry->device, "plugin-create entry=" + std::to_string(request.entry) + " result=" + ResultText(result) +
                           Pid(session.pid));
    return ResultReply{result};
}

SERVE(PlugInDestroyRequest) {
    // The plug-in of a device gone for good has nothing left to fail.
    const auto *entry = fRegistry.Find(request.entry);
    auto *device = DeviceOfEntry(request.entry);
    if (!device && !fRegistry.Removed(request.entry)) return ResultReply{R::kBadArgument};
    std::int32_t result = device ? device->faults.destroyPlugin.value_or(R::kSuccess) : R::kSuccess;
    Log(entry ? entry->device : 0,
        "plugin-destroy entry=" + std::to_string(request.entry) + " result=" + ResultText(result) + Pid(session.pid));
    return ResultReply{result};
}

SERVE(DeviceOpenRequest) {
    std::int32_t result = R::kSuccess;
    std::uint64_t logAs = 0;
    auto *device = UsbDeviceOfEntry(request.entry, result, logAs);
    if (result == R::kBadArgument) return ResultReply{result};
    if (device && !session.mayDriveUsb) {
        result = R::kNotPrivileged;
    } else if (device && device->faults.holdOpenAttempts > 0) {
        --device->faults.holdOpenAttempts;
        result = R::kExclusiveAccess;
    } else if (device && (Clock::now() < device->faults.holdOpenUntil || device->openedBy != 0)) {
        result = R::kExclusiveAccess;
    } else if (device) {
        device->openedBy = session.id;
    }
    Log(logAs, "device-open entry=" + std::to_string(request.entry) + " result=" + ResultText(result) + Pid(session.pid));
    return ResultReply{result};
}

SERVE(DeviceCloseRequest) {
    std::int32_t result = R::kSuccess;
    std::uint64_t logAs = 0;
    auto *device = UsbDeviceOfEntry(request.entry, result, logAs);
    if (result == R::kBadArgument) return ResultReply{result};
    if (device && device->openedBy != session.id) result = R::kNotOpen;
    if (result == R::kSuccess) device->openedBy = 0;
    Log(logAs, "device-close entry=" + std::to_string(request.entry) + " result=" + ResultText(result) + Pid(session.pid));
    return ResultReply{result};
}

SERVE(DeviceReEnumerateRequest) {
    std::int32_t result = R::kSuccess;
    std::uint64_t logAs = 0;
    auto *device = UsbDeviceOfEntry(request.entry, result, logAs);
    if (result == R::kBadArgument) return ResultReply{result};
    if (device && !session.mayDriveUsb)
        result = R::kNotPrivileged;
    else if (device && device->openedBy != session.id)
        result = R::kNotOpen;
    if (result == R::kSuccess && device->faults.reenumerateFails) result = *device->faults.reenumerateFails;
    Log(logAs, "reenumerate entry=" + std::to_string(request.entry) + " options=" + Hex(request.options, 8) +
                   " result=" + ResultText(result) + Pid(session.pid));
    if (result == R::kSuccess) {
        Withdraw(*device, "reenumerate");
        if (device->faults.afterReenumerateSet) device->setup.driverType = device->faults.afterReenumerate;
        Publish(*device);
    }
    return ResultReply{result};
}

SERVE(ControlRequest) {
    // Handle() runs control commands outside the lock (they take it per step).
    return ControlReply{1, "", "cantor-emulator: control request not handled\n"};
}

SERVE(KextQueryRequest) {
    return KextQueryReply{request.bundleName == kDriverBundleName && fDriverBundleInstalled};
}

#undef SERVE

void Machine::Handle(std::uint64_t sessionId, Request &request, int receivedFd, int *replyFd,
                     std::vector<std::uint8_t> &replyFrame, std::uint64_t *counted) {
    *replyFd = -1;
    *counted = 0;
    if (receivedFd >= 0 && !std::holds_alternative<RegisterPortRequest>(request)) {
        close(receivedFd);
        receivedFd = -1;
    }
    std::unique_lock<std::mutex> lock(fMutex);
    auto &session = *fSessions.at(sessionId);
    ++session.requests;
    fLogAccount = session.uid;
    if (auto *control = std::get_if<ControlRequest>(&request)) {
        ControlCaller caller{session.uid, sessionId};
        lock.unlock();
        EncodeReplyFrame(RunControl(*this, control->args, caller), replyFrame);
        *counted = caller.counted;
        return;
    }
    std::visit(
        [&](auto &message) {
            if constexpr (std::is_same_v<std::decay_t<decltype(message)>, CallMethodRequest>) {
                ServeCall(session, message, fCallReply);
                EncodeReplyFrame(fCallReply, replyFrame);
            } else {
                EncodeReplyFrame(Serve(session, message, receivedFd, replyFd), replyFrame);
            }
        },
        request);
}


// ---- control ----------------------------------------------------------------

void Machine::SetDriverBundleInstalled(bool installed) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLogAccount = fAccess.owner;
    fDriverBundleInstalled = installed;
    Log(0, std::string("kext ") + kDriverBundleName + (installed ? " restored" : " removed"));
}

bool Machine::DriverBundleInstalled() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDriverBundleInstalled;
}

std::uint64_t Machine::Plug(const DeviceSetup &setup) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto device = std::make_unique<Device>();
    device->id = fNextDevice++;
    device->setup = setup;
    device->location = setup.location.value_or(0x14100000u + static_cast<std::uint32_t>(device->id));
    auto &d = *device;
    fDevices.emplace(d.id, std::move(device));
    Publish(d);
    return d.id;
}

bool Machine::Unplug(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLogAccount = fAccess.owner;
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return false;
    Withdraw(*it->second, "unplug");
    it->second->plugged = false;
    DropIfUnused(id);
    return true;
}

bool Machine::Exists(std::uint64_t id) const {
    // Ids are never reused; an unplugged device is forgotten once unused.
    std::lock_guard<std::mutex> lock(fMutex);
    return id > 0 && id < fNextDevice;
}

std::optional<DeviceStatus> Machine::Status(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return std::nullopt;
    const auto &d = *it->second;
    DeviceStatus status{d.id, d.setup, d.location, d.usbEntry, d.mixer, 0, d.openedBy != 0};
    for (const auto &[cid, connection] : fConnections)
        if (connection->device == id && !connection->dead) ++status.connections;
    return status;
}

std::vector<DeviceStatus> Machine::Devices() const {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        for (const auto &[id, device] : fDevices)
            if (device->plugged) ids.push_back(id);
    }
    std::vector<DeviceStatus> out;
    for (auto id : ids)
        if (auto status = Status(id)) out.push_back(*status);
    return out;
}

bool Machine::SetMixer(std::uint64_t id, const MixerValues &values) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return false;
    it->second->mixer = values;
    return true;
}

bool Machine::SetFirmware(std::uint64_t id, std::uint32_t firmware) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return false;
    it->second->setup.firmware = firmware;
    return true;
}

bool Machine::SetRate(std::uint64_t id, std::uint32_t rate) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return false;
    it->second->setup.rate = rate;
    return true;
}

bool Machine::SetFaults(std::uint64_t id, const DeviceFaults &faults) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return false;
    it->second->faults = faults;
    return true;
}

std::optional<DeviceFaults> Machine::Faults(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return std::nullopt;
    return it->second->faults;
}

std::string Machine::PostEntry(std::uint64_t id, const std::vector<std::uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLogAccount = fAccess.owner;
    auto it = fDevices.find(id);
    if (it == fDevices.end() || !it->second->plugged) return "device " + std::to_string(id) + " is not plugged in";
    std::size_t queues = 0, queued = 0;
    for (auto &[cid, connection] : fConnections) {
        if (connection->device != id || connection->dead || !connection->queue) continue;
        ++queues;
        if (PostToConnection(*connection, bytes, "fault")) ++queued;
    }
    if (queues == 0) return "device " + std::to_string(id) + " has no data queue in use (no listener is connected)";
    if (queued == 0)
        return "the data queue of device " + std::to_string(id) + " has no room for an entry of " +
               std::to_string(bytes.size()) + " bytes";
    return "";
}

std::optional<std::string> Machine::Calls(std::uint64_t device, bool withTimes, std::uint64_t session,
                                          std::uint64_t &counted) {
    // The lines are copied in one piece under the lock: a long log must not
    // hold up the other clients while it is turned into text.
    CallLog::Copy copy;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        const auto [lines, bytes] = fLog.Measure(device);
        constexpr std::size_t kTimeRoom = 23;  // "t=", 20 digits and a space
        const std::uint64_t text = bytes + lines * (1 + (withTimes ? kTimeRoom : 0));
        const std::uint64_t copied = withTimes ? bytes + lines * (1 + sizeof(CallLog::Copy::Line)) : 0;
        const std::uint64_t reply = copied + 2 * text + 512;  // the copy, the text and its frame
        counted = 0;
        if (session != 0) {
            if (!CountBuffersLocked(*fSessions.at(session), static_cast<std::int64_t>(reply))) return std::nullopt;
            counted = reply;
        }
        fLog.CopyLines(device, copy, !withTimes);
    }
    if (!withTimes) return std::move(copy.text);
    std::string out;
    out.reserve(copy.text.size() + copy.lines.size() * 23);
    char stamp[32];
    for (const auto &line : copy.lines) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(line.when.time_since_epoch()).count();
        char *end = std::to_chars(stamp + 2, stamp + sizeof stamp, us).ptr;
        stamp[0] = 't';
        stamp[1] = '=';
        *end++ = ' ';
        out.append(stamp, end);
        out.append(copy.text, line.offset, line.size + 1);
    }
    return out;
}

std::vector<ClientStatus> Machine::Clients() const {
    std::lock_guard<std::mutex> lock(fMutex);
    std::vector<ClientStatus> out;
    for (const auto &[id, session] : fSessions)
        out.push_back(ClientStatus{id, session->pid, session->uid, session->name, session->requests, session->ports,
                                   session->connections, session->notifications});
    return out;
}

std::string Machine::Tree() const {
    // As with the log: only a copy is taken under the lock, and the text is
    // made outside it, so a large registry holds up no other client.
    Registry live;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        live = fRegistry.LiveCopy();
    }
    return live.Describe();
}

}  // namespace CantorEmulator
