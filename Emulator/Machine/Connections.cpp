// User-client connections: opening and closing, method calls, data queues
// and the messages the driver posts on them.
#include <fcntl.h>
#include <sys/mman.h>

#include "DataQueueLayout.h"
#include "DriverMethods.h"
#include "MachineState.h"

namespace CantorEmulator {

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

CANTOR_SERVE(ServiceOpenRequest) {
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
    else if (!MayUseMixer(session, entry->device))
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

CANTOR_SERVE(ServiceCloseRequest) {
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
    MethodCall call{connection, device, fDriver, request, reply};
    RunMethod(call);
    if (call.closed) {
        PostEnding(connection, "close");
        connection.opened = false;
    }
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

CANTOR_SERVE(SetNotificationPortRequest) {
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

CANTOR_SERVE(MapMemoryRequest) {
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

CANTOR_SERVE(UnmapMemoryRequest) {
    auto it = fConnections.find(request.connection);
    if (it == fConnections.end() || it->second->session != session.id || request.memoryType != 0 ||
        !it->second->mapped)
        return ResultReply{R::kBadArgument};
    it->second->mapped = false;
    return ResultReply{R::kSuccess};
}

}  // namespace CantorEmulator
