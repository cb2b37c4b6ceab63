// Sessions (one per call socket) and what each account holds.
#include <algorithm>

#include "MachineState.h"

namespace CantorEmulator {

// The flag is tested before the lock is taken, so a call with nothing to release costs no lock;
// the server makes this call after each request it has answered and each client it drops.
void Machine::ReleaseClosedQueues() {
    if (!fHasClosedQueues) return;
    std::vector<std::unique_ptr<Queue>> closed;
    std::lock_guard<std::mutex> lock(fMutex);
    closed.swap(fClosedQueues);
    fHasClosedQueues = false;
    // Unlocked before `closed` goes: its destruction unmaps and closes.
}

// Returns 0 with the reason in `refusal`, which AcceptAll sends to the newcomer. Both limits are
// checked before either count goes up, so a refused peer leaves the account's counts as they were.
std::uint64_t Machine::BeginSession(const Peer &peer, std::string &refusal) {
    std::lock_guard<std::mutex> lock(fMutex);
    const auto uid = peer.uid;
    auto &account = fAccounts[uid];
    if (account.clients >= kMaxClientsPerAccount) {
        refusal = "account " + std::to_string(uid) + " holds the most connections allowed (" +
                  std::to_string(kMaxClientsPerAccount) + " call sockets); close one and try again";
        return 0;
    }
    // Ports and data queues count here too, so an account with few call sockets can still be
    // refused.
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
    session->peer = peer;
    session->pid = peer.pid;
    session->uid = uid;
    session->mayDriveUsb = uid == 0 || uid == fAccess.owner;
    // PeerOf adds the primary group to the supplementary ones, so membership of either kind
    // matches.
    session->mayUseMixer = session->mayDriveUsb ||
                           (fAccess.group && std::find(peer.groups.begin(), peer.groups.end(), *fAccess.group) !=
                                                 peer.groups.end());
    // Copied out first, because `session` is null once it has been moved into the map.
    auto id = session->id;
    fSessions.emplace(id, std::move(session));
    return id;
}

// Undoes BeginSession and whatever the session gathered since. The session must still be known, as
// at() throws otherwise, and its own record goes last because the steps before it read its pid,
// uid and byte count.
void Machine::EndSession(std::uint64_t session) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLogAccount = fSessions.at(session)->uid;
    // Ids are gathered first, so neither map is being walked while CloseConnection or DropPort
    // runs.
    std::vector<std::uint64_t> connections, ports;
    for (auto &[id, connection] : fConnections)
        if (connection->session == session) connections.push_back(id);
    for (auto id : connections) {
        Log(fConnections[id]->device, "service-close conn=" + std::to_string(id) +
                                          " result=0x00000000 reason=client-gone pid=" +
                                          std::to_string(fSessions[session]->pid));
        CloseConnection(id, "client-gone");
    }
    // Without this the device would go on answering kExclusiveAccess to every later open.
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
    // Takes off all the session still has counted, so Server::Drop need not uncount its buffers.
    account.bufferBytes -= found->second->bufferBytes;
    if (account.clients == 0 && account.descriptors == 0 && account.queueBytes == 0 && account.bufferBytes == 0)
        fAccounts.erase(uid);
    fSessions.erase(found);
}

bool Machine::MayUseMixer(const Session &session, std::uint64_t device) {
    return fDriver.MayUse(device, session.peer).value_or(session.mayUseMixer);
}

bool Machine::CountBuffers(std::uint64_t sessionId, std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(fMutex);
    return CountBuffersLocked(*fSessions.at(sessionId), bytes);
}

// Needs fMutex held. Server::Count passes a difference: going from 70000 counted bytes to 4096
// arrives as -65904 and always succeeds. A rise may reach the limit exactly; beyond it, nothing
// changes and the answer is false.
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

std::vector<ClientStatus> Machine::Clients() const {
    std::lock_guard<std::mutex> lock(fMutex);
    std::vector<ClientStatus> out;
    for (const auto &[id, session] : fSessions)
        out.push_back(ClientStatus{id, session->pid, session->uid, session->name, session->requests, session->ports,
                                   session->connections, session->notifications});
    return out;
}

}  // namespace CantorEmulator
