// The kernel every machine shares: the registry, the USB family, the Cantor
// driver's user clients with their method table and data queues,
// notifications, sessions and accounts, fault injection and the call log. A
// machine brings two parts of its own: where its devices come from (a
// DeviceSource, which plugs and unplugs them here) and where its driver's
// values live (a Driver). One mutex guards everything; every public member
// is thread-safe.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CallLog.h"
#include "Driver.h"
#include "EmulatorProtocol.h"
#include "Registry.h"

namespace CantorEmulator {

// What a device offers: its USB identity and the driver bound to it.
struct DeviceSetup {
    std::uint32_t vendor = 0xE4A2;
    std::uint32_t product = 0x3C17;
    std::optional<std::uint32_t> location;  // default: 0x14100000 + device id
    std::uint32_t bcd = 0x0102;
    std::optional<std::string> driverType = std::string("Primary");  // none: no driver below the device
    // More properties of the USB device entry (a host's serial number, product and maker names).
    std::vector<std::pair<std::string, PropertyValue>> usbProperties;
};

struct DeviceFaults {
    std::optional<std::int32_t> refuseOpen;
    std::optional<std::int32_t> refuseConnection;
    std::optional<std::int32_t> failPropertyReads;
    std::optional<std::int32_t> reenumerateFails;
    std::optional<std::int32_t> destroyPlugin;
    std::optional<std::uint32_t> queueSize;
    std::chrono::steady_clock::time_point holdOpenUntil{};
    std::uint32_t holdOpenAttempts = 0;    // the next N USB opens answer kIOReturnExclusiveAccess
    std::uint32_t refuseOpenAttempts = 0;  // the next N Open calls answer kIOReturnError
    bool afterReenumerateSet = false;
    std::optional<std::string> afterReenumerate;  // driver type after re-enumeration; none: no driver
};

// Who may use the devices. On a real machine the device nodes decide: root,
// the seat's user and the audio group may use a sound card, only root may
// reset a USB device. Here: the mixer (user-client connections and
// configuration messages) for root, the account running the emulator and
// members of `group`; USB opens and re-enumeration for root and that account
// only. Everyone else is answered kIOReturnNotPrivileged.
struct DeviceAccess {
    std::uint32_t owner = 0;               // the account running the emulator
    std::optional<std::uint32_t> group;    // none: no group may use the mixer
};

// Public summary of a call socket for the control command.
struct ClientStatus {
    std::uint64_t id = 0;
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::string name;
    std::uint64_t requests = 0;  // every request served, Hello and control commands included
    std::size_t ports = 0;
    std::size_t connections = 0;
    std::size_t notifications = 0;
};

// Public summary of a device for the control command.
struct DeviceStatus {
    std::uint64_t id = 0;
    DeviceSetup setup;
    std::uint32_t location = 0;
    std::uint64_t entry = 0;
    MixerValues mixer;           // as the driver reads them
    std::uint32_t firmware = 0;  // (0 where the driver cannot read it)
    std::uint32_t rate = 0;
    std::size_t connections = 0;
    bool open = false;
};

class Machine {
public:
    using Clock = std::chrono::steady_clock;
    explicit Machine(Driver &driver, DeviceAccess access = DeviceAccess{});
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // ---- what one client may hold ----
    // The machine serves every account of the computer, so no client may
    // take what the others need. Per account (peer user id):
    static constexpr std::size_t kMaxClientsPerAccount = 64;         // call sockets
    static constexpr std::size_t kMaxDescriptorsPerAccount = 1024;   // call sockets, ports, data queues
    static constexpr std::uint64_t kMaxQueueBytesPerAccount = 256u << 20;
    // The request and reply buffers of its call sockets: room for the largest
    // frame each way (a buffer may be twice what it holds) and some beside.
    static constexpr std::uint64_t kMaxBufferBytesPerAccount = 48u << 20;
    // Per call socket:
    static constexpr std::size_t kMaxPortsPerClient = 64;
    static constexpr std::size_t kMaxConnectionsPerClient = 256;
    static constexpr std::size_t kMaxNotificationsPerClient = 256;
    // What a client leaves in the machine is bounded too. Names it gives
    // that are kept (a notification's class name, the Hello name, a driver
    // type): IOKit class names and program names are far shorter. A longer
    // class name is refused (kIOReturnBadArgument), a longer Hello name cut.
    static constexpr std::size_t kMaxNameBytes = 256;
    // Matching events waiting on one port to be taken. As on a full Mach
    // port, what arrives while it is full is dropped: the oldest are kept.
    static constexpr std::size_t kMaxPendingEventsPerPort = 1024;
    // Data records (SetData ids) one device keeps; a new id beyond them
    // answers kIOReturnNoResources.
    static constexpr std::size_t kMaxRecordsPerDevice = 256;

    // ---- sessions (one per call socket) ----
    // 0 when the account already holds all it may, with `refusal` saying so
    // (the socket is then answered that and closed).
    std::uint64_t BeginSession(const Peer &peer, std::string &refusal);
    void EndSession(std::uint64_t session);  // closes everything the session made
    // Changes what the session's call-socket buffers count against its
    // account by `bytes` (negative: given back); false, and nothing counted,
    // when the account would go over kMaxBufferBytesPerAccount.
    bool CountBuffers(std::uint64_t session, std::int64_t bytes);
    // Unmaps and closes the data queues of the connections closed since the
    // last call. The server calls it once the reply has gone out: tearing a
    // mapping down costs more than the rest of a close, and the client need
    // not wait for it.
    void ReleaseClosedQueues();

    // Handles one protocol request of a session (any but a control command,
    // which the server runs) and writes the reply frame (EncodeReplyFrame)
    // into `replyFrame`. `receivedFd` is a descriptor that came with it
    // (taken over); *replyFd receives a descriptor to send with the reply
    // (the caller closes it after sending), or -1.
    void Handle(std::uint64_t session, Request &request, int receivedFd, int *replyFd,
                std::vector<std::uint8_t> &replyFrame);
    // Counts a control command as one of the session's requests; answers
    // the session's account.
    std::uint32_t CountRequest(std::uint64_t session);

    // ---- what a device source does, and what the control command reads ----
    // The driver's kernel-extension bundle: installed unless removed.
    void SetDriverBundleInstalled(bool installed);
    bool DriverBundleInstalled() const;
    // Publishes a new device; `prepare` runs with the device's id (under the
    // lock) before anyone can find it, so that its driver values are in place.
    std::uint64_t Plug(const DeviceSetup &setup, const std::function<void(std::uint64_t)> &prepare = {});
    bool Unplug(std::uint64_t device);
    // Replaces the driver bound to a plugged device (none: no driver): the
    // driver's entries below it go (their connections get the ending
    // message) and new ones are published; the USB device entry stays.
    bool SetDriver(std::uint64_t device, const std::optional<std::string> &driverType);
    bool Exists(std::uint64_t device) const;  // ever plugged in (ids are never reused)
    std::optional<DeviceStatus> Status(std::uint64_t device) const;
    std::vector<DeviceStatus> Devices() const;
    // Replaces the faults of a device (the control command edits a copy).
    bool SetFaults(std::uint64_t device, const DeviceFaults &faults);
    std::optional<DeviceFaults> Faults(std::uint64_t device) const;
    // Enqueues an entry on every data queue of the device in use; empty
    // string on success, otherwise why nothing was queued.
    std::string PostEntry(std::uint64_t device, const std::vector<std::uint8_t> &bytes);
    // The call log of one device (0: all), oldest first, one line each, as
    // `calls` prints it. With times, each line starts with "t=MICROSECONDS "
    // on the machine's monotonic clock (CLOCK_MONOTONIC, comparable with
    // other processes' steady clocks). For a session (not 0), what the reply
    // takes until it has gone out (the copy, the text and the frame it
    // travels in) is first counted against its account's buffers, as
    // `counted`, which the caller takes over as the count of the reply's
    // frame (or gives back with CountBuffers); nullopt when the account has
    // no room for it.
    std::optional<std::string> Calls(std::uint64_t device, bool withTimes, std::uint64_t session,
                                     std::uint64_t &counted);
    std::string Tree() const;
    std::vector<ClientStatus> Clients() const;

    // The log keeps each account's newest lines within both limits, so one
    // account's lines always fit one frame.
    static constexpr std::size_t kMaxLogLines = 200000;
    static constexpr std::size_t kMaxLogBytes = 8u * 1024 * 1024;
    // Structure inputs longer than this are logged as their first bytes and
    // their length.
    static constexpr std::size_t kMaxLoggedStructBytes = 4096;
    // Client texts (entry points, configuration messages) are logged as at
    // most this many bytes followed by "...", so no line is long; any but a
    // plain name is quoted and escaped as `tree` and `clients` show text, so
    // a client cannot start a line of its own.
    static constexpr std::size_t kMaxLoggedTextBytes = 4096;

    // The machine's records (MachineState.h, for the machine's own sources).
    struct Queue;
    struct Connection;
    struct Port;
    struct Notification;
    struct Device;
    struct Session;
    struct Account {  // what one account's sessions hold
        std::size_t clients = 0;
        std::size_t descriptors = 0;
        std::uint64_t queueBytes = 0;
        std::uint64_t bufferBytes = 0;
    };

private:

    template <class Req>
    typename Req::Reply Serve(Session &session, const Req &request, int receivedFd, int *replyFd);

    void Log(std::uint64_t device, const std::string &line);
    void Record(std::uint64_t device, std::string_view text);  // a whole line, device id first
    void Publish(Device &device);
    void PublishDriver(Device &device, std::vector<std::uint64_t> &added);
    void EndConnections(Device &device, const char *reason);
    void Withdraw(Device &device, const char *reason);
    // Whether the session may use the device's mixer (the driver's say, else DeviceAccess).
    bool MayUseMixer(const Session &session, std::uint64_t device);
    bool PostToConnection(Connection &connection, const std::vector<std::uint8_t> &bytes, const char *reason);
    void PostEnding(Connection &connection, const char *reason);
    void CloseConnection(std::uint64_t connection, const char *reason);
    void Signal(Port &port, std::uint32_t kind, std::uint64_t reference);
    void QueueEvent(Port &port, const MatchEvent &event);
    // Queues an event of `kind` for each of `entries` to every notification of that kind it matches.
    void Notify(const std::vector<std::uint64_t> &entries, std::uint32_t kind);
    void DropIfUnused(std::uint64_t device);
    void DropPort(std::uint64_t port);
    Account &AccountOf(const Session &session);
    bool CountBuffersLocked(Session &session, std::int64_t bytes);
    Device *DeviceOfEntry(std::uint64_t entry);
    // The device behind a live USB device entry, else null with `refusal`
    // set: kNoDevice for a USB device entry that is gone (also one no longer
    // kept), kBadArgument for any other entry. `logAs` is the device id the
    // call is logged under.
    Device *UsbDeviceOfEntry(std::uint64_t entry, std::int32_t &refusal, std::uint64_t &logAs);
    // Method calls answer into a reply the machine keeps (fCallReply): a call
    // allocates nothing once its buffers have grown.
    void ServeCall(Session &session, const CallMethodRequest &request, CallMethodReply &reply);
    EntryListReply Listed(std::vector<std::uint64_t> entries) const;

    mutable std::mutex fMutex;
    Driver &fDriver;
    const DeviceAccess fAccess;
    bool fDriverBundleInstalled = true;
    Registry fRegistry;
    std::map<std::uint64_t, std::unique_ptr<Device>> fDevices;
    std::map<std::uint64_t, std::unique_ptr<Session>> fSessions;
    std::map<std::uint64_t, std::unique_ptr<Connection>> fConnections;
    std::map<std::uint64_t, std::unique_ptr<Port>> fPorts;
    std::map<std::uint64_t, std::unique_ptr<Notification>> fNotifications;
    std::map<std::uint32_t, Account> fAccounts;
    std::vector<std::unique_ptr<Queue>> fClosedQueues;
    std::atomic<bool> fHasClosedQueues{false};
    CallLog fLog{kMaxLogLines, kMaxLogBytes};
    // The account whose request is served: its lines are its own in the log
    // (the control command's changes, by root or the owner, are the owner's).
    std::uint32_t fLogAccount = 0;
    std::string fLine;  // the line being written (kept: its room is reused)
    CallMethodReply fCallReply;
    std::uint64_t fNextDevice = 1;
    std::uint64_t fNextHandle = 1;  // connections, ports, notifications, sessions
};

// "0x%08x" of a result code, as the call log prints it.
std::string ResultText(std::int32_t result);

}  // namespace CantorEmulator
