#include "Objects.h"

#include <sys/socket.h>
#include <unistd.h>

namespace IOKitClient {

using namespace CantorEmulator;

bool EntryObject::ClassChain(std::vector<std::string> &chain) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fChain) {
            chain = *fChain;
            return true;
        }
    }
    // Two threads may both get here and ask; the class of an entry never changes, so either reply
    // can be stored.
    GetEntryInfoRequest request;
    request.entry = fId;
    auto reply = fLink->Call(request);
    // A missing reply or an empty chain is not cached, so a later call asks again.
    if (!reply || reply->classChain.empty()) return false;
    std::lock_guard<std::mutex> lock(fMutex);
    fChain = reply->classChain;
    chain = *fChain;
    return true;
}

std::uint64_t IteratorObject::Next(std::vector<std::string> *chain) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fEnded) return 0;
    if (fPosition < fEntries.size()) {
        if (chain && fClasses.size() == fEntries.size()) *chain = fClasses[fPosition].chain;
        return fEntries[fPosition++];
    }
    // Drained: a notification iterator may now be called back again. What
    // it has handed out is dropped so a long-lived notification does not grow.
    if (fNotification != 0) {
        fEntries.clear();
        fClasses.clear();
        fPosition = 0;
        fArmed = true;
    }
    return 0;
}

void IteratorObject::Reset() {
    std::lock_guard<std::mutex> lock(fMutex);
    // A drained notification iterator has dropped its entries, so this does not bring them back.
    fPosition = 0;
}

bool IteratorObject::Append(const std::vector<std::uint64_t> &entries) {
    std::lock_guard<std::mutex> lock(fMutex);
    const std::size_t before = fEntries.size();
    for (std::uint64_t id : entries) {
        if (fFirstMatch) {
            if (id <= fHighest) continue;
            fHighest = id;
        }
        fEntries.push_back(id);
    }
    if (fEnded || !fArmed || fEntries.size() == before) return false;
    fArmed = false;
    return true;
}

void IteratorObject::End() {
    std::lock_guard<std::mutex> lock(fMutex);
    fEnded = true;
    fEntries.clear();
    fClasses.clear();
    fPosition = 0;
}

bool IteratorObject::Ended() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fEnded;
}

void IteratorObject::LastReferenceGone() {
    // Only a notification iterator has something to remove at the emulator; a snapshot does not.
    if (fNotification == 0) return;
    RemoveNotificationRequest request;
    request.notification = fNotification;
    fLink->Call(request);
}

// Closing waits for the destructor, so a thread that still holds the object cannot end up using a
// reused descriptor number.
DataQueuePortObject::~DataQueuePortObject() { close(fFd); }

void DataQueuePortObject::Abort() {
    // Set before the shutdown, so a thread woken by it finds the flag already true.
    fAborted.store(true);
    // A thread blocked in recv() wakes only through shutdown, not close.
    shutdown(fFd, SHUT_RDWR);
}

void DataQueuePortObject::LastReferenceGone() {
    Abort();
    UnregisterPortRequest request;
    request.port = fPort;
    fLink->Call(request);
}

IOReturn ConnectionObject::Close() {
    std::vector<std::weak_ptr<DataQueuePortObject>> ports;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fClosed) return kIOReturnNotOpen;
        fClosed = true;
        // Taking the list in the same locked step that sets fClosed means that each port is either
        // in it or refused by AddPort.
        ports.swap(fPorts);
    }
    ServiceCloseRequest request;
    request.connection = fId;
    auto reply = fLink->Call(request);
    // The driver has posted its ending message by now; a listener that is
    // still waiting (the queue was full, the emulator is gone) is woken here.
    for (auto &weak : ports)
        if (auto port = weak.lock()) port->Abort();
    return reply ? reply->result : kLinkGone;
}

bool ConnectionObject::AddPort(const std::shared_ptr<DataQueuePortObject> &port) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fClosed) return false;
    // The pointer is weak, so the connection does not keep a port alive; Close skips those already
    // gone.
    fPorts.push_back(port);
    return true;
}

bool ConnectionObject::IsClosed() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fClosed;
}

// After an explicit Close this sends nothing, because fClosed is already set.
void ConnectionObject::LastReferenceGone() { Close(); }

std::shared_ptr<EntryObject> LookupEntry(io_object_t name) {
    return PortNames::Shared().LookupAs<EntryObject>(name, PortObject::Kind::RegistryEntry);
}
std::shared_ptr<IteratorObject> LookupIterator(io_object_t name) {
    return PortNames::Shared().LookupAs<IteratorObject>(name, PortObject::Kind::Iterator);
}
std::shared_ptr<ConnectionObject> LookupConnection(io_connect_t name) {
    return PortNames::Shared().LookupAs<ConnectionObject>(name, PortObject::Kind::Connection);
}
std::shared_ptr<DataQueuePortObject> LookupDataQueuePort(mach_port_t name) {
    return PortNames::Shared().LookupAs<DataQueuePortObject>(name, PortObject::Kind::NotificationPort);
}

io_object_t NameForEntry(const std::shared_ptr<Link> &link, std::uint64_t id, std::vector<std::string> chain) {
    if (!link || id == 0) return IO_OBJECT_NULL;
    return PortNames::Shared().Insert(std::make_shared<EntryObject>(link, id, std::move(chain)));
}

std::shared_ptr<Link> LinkForMasterPort(mach_port_t masterPort) {
    // A nonzero name is only checked to be a master port; the link comes from the shared session
    // either way.
    if (masterPort != MACH_PORT_NULL) {
        auto master = PortNames::Shared().LookupAs<MasterPortObject>(masterPort, PortObject::Kind::MasterPort);
        if (!master) return nullptr;
    }
    return Session::Shared().Acquire();
}

}  // namespace IOKitClient
