// The objects behind the IOKit client's names.
#pragma once
#include <IOKit/IOKitLib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PortNames.h"
#include "Session.h"

namespace IOKitClient {

// Maps a missing reply (the emulator went away) to the IOKit result.
constexpr IOReturn kLinkGone = kIOReturnNotResponding;

class MasterPortObject : public PortObject {
public:
    explicit MasterPortObject(std::shared_ptr<Link> link) : PortObject(Kind::MasterPort), fLink(std::move(link)) {}
    std::string IdentityKey() const override { return "master"; }
    std::shared_ptr<Link> fLink;
};

class EntryObject : public PortObject {
public:
    EntryObject(std::shared_ptr<Link> link, std::uint64_t id) : PortObject(Kind::RegistryEntry), fLink(std::move(link)), fId(id) {}
    // With the class chain already known (an entry list brought it).
    EntryObject(std::shared_ptr<Link> link, std::uint64_t id, std::vector<std::string> chain)
        : EntryObject(std::move(link), id) {
        if (!chain.empty()) fChain = std::move(chain);
    }
    std::string IdentityKey() const override { return "entry:" + std::to_string(fLink->Serial()) + ":" + std::to_string(fId); }
    // The class chain, asked once (an entry never changes class).
    bool ClassChain(std::vector<std::string> &chain);

    std::shared_ptr<Link> fLink;
    std::uint64_t fId;

private:
    std::mutex fMutex;
    std::optional<std::vector<std::string>> fChain;
};

class NotificationPortState;

// A snapshot of entries, or the growing list of a matching notification.
class IteratorObject : public PortObject {
public:
    IteratorObject(std::shared_ptr<Link> link, std::vector<std::uint64_t> entries,
                   std::vector<CantorEmulator::EntryClasses> classes = {})
        : PortObject(Kind::Iterator), fLink(std::move(link)), fEntries(std::move(entries)), fClasses(std::move(classes)) {}
    void LastReferenceGone() override;

    // The next entry id, or 0; answering 0 arms a notification iterator.
    // *chain receives the entry's class chain when the iterator knows it.
    std::uint64_t Next(std::vector<std::string> *chain = nullptr);
    void Reset();
    // Notification side: appends entries; true when the callback is due
    // (the iterator was armed, and is disarmed by this). A first-match
    // notification takes each entry once: entry ids grow with every new
    // entry, so one it has already passed on is one at or below the highest.
    bool Append(const std::vector<std::uint64_t> &entries);
    // The notification can never be delivered again (its machine is gone):
    // the iterator is invalid from now on and hands out nothing.
    void End();
    bool Ended();

    std::shared_ptr<Link> fLink;
    // Set for a notification iterator.
    std::uint64_t fNotification = 0;
    bool fFirstMatch = false;
    std::string fClassName;
    IOServiceMatchingCallback fCallback = nullptr;
    void *fRefCon = nullptr;
    mach_port_t fName = MACH_PORT_NULL;

private:
    std::mutex fMutex;
    std::vector<std::uint64_t> fEntries;
    std::vector<CantorEmulator::EntryClasses> fClasses;  // one per entry, or none
    std::size_t fPosition = 0;
    bool fArmed = false;
    bool fEnded = false;
    std::uint64_t fHighest = 0;  // the highest entry id appended
};

// A receive right for data-queue signals: our end of a socket pair whose
// other end the emulator holds.
class DataQueuePortObject : public PortObject {
public:
    DataQueuePortObject(std::shared_ptr<Link> link, int fd, std::uint64_t port)
        : PortObject(Kind::NotificationPort), fLink(std::move(link)), fFd(fd), fPort(port) {}
    ~DataQueuePortObject() override;
    void LastReferenceGone() override;
    // Ends every wait on the port, now and later.
    void Abort();
    bool Aborted() const { return fAborted.load(); }

    std::shared_ptr<Link> fLink;
    const int fFd;
    const std::uint64_t fPort;

private:
    std::atomic<bool> fAborted{false};
};

class ConnectionObject : public PortObject {
public:
    ConnectionObject(std::shared_ptr<Link> link, std::uint64_t id, std::shared_ptr<EntryObject> service)
        : PortObject(Kind::Connection), fLink(std::move(link)), fId(id), fService(std::move(service)) {}
    void LastReferenceGone() override;
    // Closes at the emulator (once) and ends waits on the ports registered
    // with this connection. The result of the close.
    IOReturn Close();
    // Records a port set with IOConnectSetNotificationPort; false when the
    // connection is already closed.
    bool AddPort(const std::shared_ptr<DataQueuePortObject> &port);
    bool IsClosed();

    std::shared_ptr<Link> fLink;
    const std::uint64_t fId;
    std::shared_ptr<EntryObject> fService;

private:
    std::mutex fMutex;
    bool fClosed = false;
    std::vector<std::weak_ptr<DataQueuePortObject>> fPorts;
};

// Lookups by name; null for an unknown name or one of another kind.
std::shared_ptr<EntryObject> LookupEntry(io_object_t name);
std::shared_ptr<IteratorObject> LookupIterator(io_object_t name);
std::shared_ptr<ConnectionObject> LookupConnection(io_connect_t name);
std::shared_ptr<DataQueuePortObject> LookupDataQueuePort(mach_port_t name);
// A name for an entry of the link (same entry, same name; one reference added).
io_object_t NameForEntry(const std::shared_ptr<Link> &link, std::uint64_t id, std::vector<std::string> chain = {});
// The link a master port argument stands for (0 = the default master port).
std::shared_ptr<Link> LinkForMasterPort(mach_port_t masterPort);

}  // namespace IOKitClient
