// The wire protocol between the emulated machine (`cantor-emulator serve`)
// and its clients: the IOKit client library of every process, and the
// control command. This header is the whole contract; read it top to bottom.
//
// TRANSPORT
//   * The emulator listens on a UNIX stream socket (path: EmulatorSocketPath()
//     in SocketPath.h; default /run/cantor-emulator.sock, the environment
//     variable CANTOR_EMULATOR_SOCKET overrides it).
//   * A process opens ONE call socket (EmulatorConnection in
//     SocketTransport.h) and keeps it for its lifetime. Everything the
//     emulator creates for that socket (user-client connections, device
//     opens, notification ports, notifications, mapped queues) belongs to it
//     and is cleaned up when the socket closes, e.g. because the process died:
//     user-client connections are closed as by ServiceCloseRequest (the
//     driver posts its ending message), device opens are released.
//   * Strict request/reply: the client writes one request frame and reads
//     exactly one reply frame before it writes the next request (a peer that
//     sends a second frame early loses its socket). EmulatorConnection serialises callers, in
//     the order they come, so one connection is safe to use from several threads.
//   * A frame is a 32-bit little-endian payload length followed by the
//     payload; frames larger than kMaxFrameSize are refused. A request payload
//     is one byte of Op followed by the fields of that request in the order
//     its Visit() lists them (encoding: WireFormat.h). A reply payload is the
//     fields of the request's Reply type. File descriptors travel as
//     SCM_RIGHTS ancillary data on the first byte of a frame: only
//     RegisterPortRequest carries one (client -> emulator) and only
//     MapMemoryReply carries one (emulator -> client).
//   * A request the emulator cannot decode closes the call socket.
//   * What one account and one call socket may hold is bounded (see
//     Machine.h); a call socket over its account's bound gets a HelloReply
//     that says why (`refusal`) and is closed, a request over a bound
//     answers kIOReturnNoResources (kIOReturnNoMemory for queue memory).
//
// IDENTIFIERS
//   All ids are 64-bit, never 0 for a live object and never reused within
//   one run of the emulator. Entry ids grow: an entry published later has a
//   larger id, so the first-match events of a port come in increasing id
//   order. The registry root is kRootEntry. Entry ids are
//   per registry entry: a re-enumerated device comes back as NEW entries with
//   new ids. Connection, port and notification ids are per call socket
//   (another process cannot use them).
//
// NOTIFICATION PORTS
//   A notification port is a socketpair(AF_UNIX, SOCK_DGRAM or
//   SOCK_SEQPACKET) made by the client. It keeps one end (poll it / recv it)
//   and hands the other end to the emulator with RegisterPortRequest. The
//   emulator writes kPortSignalSize-byte datagrams (PortSignal below) to it,
//   never blocking: when the port is full a signal is dropped, as a full Mach
//   port drops notifications. A signal is only a doorbell:
//     * PortSignal::kEvents: matching events are pending for this port; fetch
//       ALL of them with TakeEventsRequest (events are kept in the emulator
//       until taken, so nothing is lost when a signal is dropped);
//     * PortSignal::kDataAvailable: an entry was enqueued on the data queue of
//       connection `reference`; one signal per enqueued entry (the listener
//       takes one entry per wake-up).
//   Note for the client: closing a socket does not wake a thread blocked in
//   recv() on it; shutdown(fd, SHUT_RDWR) does.
//
// THE EMULATED MACHINE (what the requests find)
//   Registry (IOService plane). Every entry has a class and a class chain
//   (most derived first, ending in "IORegistryEntry"); an entry conforms to
//   every class of its chain. Every entry has the property "IOClass" holding
//   its own class name. Per plugged device:
//     IOUSBDevice (chain IOUSBDevice, IOService, IORegistryEntry)
//       properties "idVendor", "idProduct", "bcdDevice" (unsigned 16-bit),
//       "locationID" (unsigned 32-bit), "IOClass"
//       children, when the device has a driver (plug --driver primary|other
//       or --driver-type):
//       1. "VeltoUsbCantorDriver" (chain VeltoUsbCantorDriver, IOService,
//          IORegistryEntry) with the string "VeltoDriverType" ("Primary",
//          "Secondary" for --driver other, or the --driver-type text);
//          its one child:
//          "VeltoUsbCantorUserClientDevice" (chain
//          VeltoUsbCantorUserClientDevice, IOService, IORegistryEntry),
//          "IOClass" = "VeltoUsbCantorUserClientDevice": the service to open
//          with ServiceOpenRequest, user-client type 0.
//       2. "VeltoUsbCantorAudioDevice" (chain VeltoUsbCantorAudioDevice,
//          IOAudioDevice, IOService, IORegistryEntry).
//   Order: children and descendants are listed in creation order (the order
//   above); GetDescendantsRequest walks depth first, pre-order.
//
//   The driver's user-client methods (CallMethodRequest). The driver looks
//   only at the low 32 bits of each input scalar. Every selector except 0
//   answers kIOReturnNotOpen until selector 0 has succeeded on the connection.
//     0    Open                                 -> 0, or the refuse-open fault (or
//                                               kIOReturnError while refuse-open-attempts lasts)
//     1    Close                                -> 0; posts the ending message
//     2    GetProperty  in: id; out: 1 scalar   ids: 1 firmware (BCD), 1002 input gain,
//                                               1003 output volume, 1004 monitor mix
//                                               (sign-extended to 32 bits, e.g.
//                                               0x00000000FFFFFD70 for -656), 1005
//                                               sample rate in Hz (0 = not streaming);
//                                               unknown id -> kIOReturnBadArgument;
//                                               fault fail-property-reads -> its code
//     3    SetProperty  in: id, value           ids 1002..1004, value a sign-extended
//                                               16-bit number, else kIOReturnBadArgument;
//                                               ids 1, 1005 -> kIOReturnUnsupported
//     3    SetData      in: id + 72-byte struct stores the record under the id
//                                               (256 ids per device; a new one beyond
//                                               them -> kIOReturnNoResources)
//     4    GetData      in: id; out: struct     the record stored under the id (zeros
//                                               if none), 72 bytes, cut to the capacity
//     6    SendMessage  in: message             -> 0
//     1001 GetPreferenceData  out: 6 bytes      the three mixer values, int16 LE each
//     1002 SetPreferenceData  in: 6 bytes       sets the three mixer values
//     any other selector -> kIOReturnUnsupported.
//   Missing scalars, a structure of the wrong size or a structure output
//   capacity smaller than 6 (selector 1001) -> kIOReturnBadArgument; asking
//   fewer scalar outputs than the method produces -> kIOReturnBadArgument.
//   A connection whose device was unplugged or re-enumerated answers every
//   call with kIOReturnNoDevice.
//
//   Data queue (MapMemoryRequest type 0, notification type 1). The queue of
//   a connection is made at its first MapMemoryRequest, with the device's
//   queue size at that moment (default kDefaultQueueMemorySize, fault
//   queue-size). Layout: DataQueueLayout.h. The driver enqueues the ending
//   message (a 4-byte entry holding the 32-bit word 1) when the connection
//   gets selector 1 (Close), when it is closed (ServiceCloseRequest or the
//   call socket going away) unless Close already posted it, and when the
//   device is unplugged or re-enumerated. `fault ID post-entry=HEX` enqueues
//   any entry. Each enqueue sends PortSignal::kDataAvailable to the port set
//   with SetNotificationPortRequest type 1, if one is set.
//
//   The USB device (Device* requests, on the IOUSBDevice entry): one
//   exclusive open per device. DeviceOpen answers kIOReturnExclusiveAccess
//   while another opener holds it (also this very call socket, a second
//   time), while the fault hold-open is running, and for the number of
//   attempts the fault hold-open-attempts names. DeviceReEnumerate needs
//   the device open by this socket (else kIOReturnNotOpen); it then removes
//   the device's entries (terminate events, ending messages, opens released)
//   and publishes new entries for the same device (first-match events),
//   with the driver outcome chosen by the fault after-reenumerate (default:
//   as before). Calls on an entry that is gone answer kIOReturnNoDevice.
//
// RESULT CODES are IOKit's (IOReturnCodes below). A request that names an
// unknown or foreign id answers kIOReturnBadArgument unless said otherwise.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "PropertyValue.h"

namespace CantorEmulator {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::uint32_t kMaxFrameSize = 16u * 1024 * 1024;
inline constexpr std::uint64_t kRootEntry = 1;
inline constexpr std::uint32_t kDefaultQueueMemorySize = 16384;  // whole mapping, header included

namespace IOReturnCodes {
inline constexpr std::int32_t kSuccess = 0;
inline constexpr std::int32_t kError = static_cast<std::int32_t>(0xE00002BC);
inline constexpr std::int32_t kNoMemory = static_cast<std::int32_t>(0xE00002BD);
inline constexpr std::int32_t kNoResources = static_cast<std::int32_t>(0xE00002BE);
inline constexpr std::int32_t kNoDevice = static_cast<std::int32_t>(0xE00002C0);
inline constexpr std::int32_t kNotPrivileged = static_cast<std::int32_t>(0xE00002C1);
inline constexpr std::int32_t kBadArgument = static_cast<std::int32_t>(0xE00002C2);
inline constexpr std::int32_t kExclusiveAccess = static_cast<std::int32_t>(0xE00002C5);
inline constexpr std::int32_t kUnsupported = static_cast<std::int32_t>(0xE00002C7);
inline constexpr std::int32_t kNotOpen = static_cast<std::int32_t>(0xE00002CD);
inline constexpr std::int32_t kOffline = static_cast<std::int32_t>(0xE00002D7);
inline constexpr std::int32_t kNotReady = static_cast<std::int32_t>(0xE00002D8);
inline constexpr std::int32_t kNoSpace = static_cast<std::int32_t>(0xE00002DB);
inline constexpr std::int32_t kUnderrun = static_cast<std::int32_t>(0xE00002E7);
inline constexpr std::int32_t kAborted = static_cast<std::int32_t>(0xE00002EB);
inline constexpr std::int32_t kNotResponding = static_cast<std::int32_t>(0xE00002ED);
}  // namespace IOReturnCodes

// Request kinds; the value is the first byte of a request payload.
enum class Op : std::uint8_t {
    Hello = 1,
    MatchServices,
    GetEntryInfo,
    GetChildren,
    GetDescendants,
    GetProperty,
    GetProperties,
    SetProperties,
    RegisterPort,
    UnregisterPort,
    AddNotification,
    RemoveNotification,
    TakeEvents,
    ServiceOpen,
    ServiceClose,
    CallMethod,
    SetNotificationPort,
    MapMemory,
    UnmapMemory,
    PlugInCreate,
    PlugInDestroy,
    DeviceOpen,
    DeviceClose,
    DeviceReEnumerate,
    Control,
    KextQuery,
};

// ---- Replies shared by several requests --------------------------------

// The IOKit result of the request.
struct ResultReply {
    std::int32_t result = 0;
    template <class F> void Visit(F &&f) { f(result); }
};

// One entry's class chain, most derived first (as in EntryInfoReply).
struct EntryClasses {
    std::vector<std::string> chain;
    template <class F> void Visit(F &&f) { f(chain); }
};

// A list of registry entry ids, in registry order, and each entry's class
// chain (an entry never changes class, so testing the class of an entry
// listed here needs no request).
struct EntryListReply {
    std::vector<std::uint64_t> entries;
    std::vector<EntryClasses> classes;  // one per entry
    template <class F> void Visit(F &&f) { f(entries); f(classes); }
};

// A property value; found is false when there is none (value then unset).
struct PropertyReply {
    bool found = false;
    PropertyValue value;
    template <class F> void Visit(F &&f) { f(found); f(value); }
};

// ---- Requests -----------------------------------------------------------

// First request on a new call socket. The emulator answers its own protocol
// version; a client that does not share it should give up. `client` is a
// free text (program name) shown in logs, kept cut to 256 bytes.
struct HelloReply {
    std::uint32_t protocolVersion = 0;
    std::uint32_t emulatorPid = 0;
    // Why the call socket is turned away (its account holds all it may);
    // empty when it is served. A turned-away socket is closed after this
    // reply, which the emulator may send before it has read the Hello.
    std::string refusal;
    template <class F> void Visit(F &&f) { f(protocolVersion); f(emulatorPid); f(refusal); }
};
struct HelloRequest {
    static constexpr Op kOp = Op::Hello;
    using Reply = HelloReply;
    std::uint32_t protocolVersion = kProtocolVersion;
    std::string client;
    template <class F> void Visit(F &&f) { f(protocolVersion); f(client); }
};

// The live entries that conform to `className` (IOServiceGetMatchingServices
// with IOServiceMatching(className)), in registry order. An empty class name
// matches nothing.
struct MatchServicesRequest {
    static constexpr Op kOp = Op::MatchServices;
    using Reply = EntryListReply;
    std::string className;
    template <class F> void Visit(F &&f) { f(className); }
};

// What the registry knows of one entry. alive is false for an entry that was
// removed (unplugged, re-enumerated) or never existed; the other fields then
// hold what was last known (for the newest 4096 removed entries), or are
// empty. classChain runs most derived first
// (IOObjectConformsTo: is the class in it; IOObjectGetClass: classChain[0]).
// parent is 0 for the root. device is the control command's device id of
// the device the entry belongs to, 0 for the root.
struct EntryInfoReply {
    bool alive = false;
    std::string className;
    std::vector<std::string> classChain;
    std::string name;  // registry entry name (IORegistryEntryGetName)
    std::uint64_t parent = 0;
    std::uint64_t device = 0;
    template <class F> void Visit(F &&f) { f(alive); f(className); f(classChain); f(name); f(parent); f(device); }
};
struct GetEntryInfoRequest {
    static constexpr Op kOp = Op::GetEntryInfo;
    using Reply = EntryInfoReply;
    std::uint64_t entry = 0;
    template <class F> void Visit(F &&f) { f(entry); }
};

// Direct children of an entry (IORegistryEntryGetChildIterator); empty for a
// removed or unknown entry.
struct GetChildrenRequest {
    static constexpr Op kOp = Op::GetChildren;
    using Reply = EntryListReply;
    std::uint64_t entry = 0;
    template <class F> void Visit(F &&f) { f(entry); }
};

// Every entry below an entry, depth first, pre-order, the entry itself not
// included (IORegistryEntryCreateIterator with kIORegistryIterateRecursively).
struct GetDescendantsRequest {
    static constexpr Op kOp = Op::GetDescendants;
    using Reply = EntryListReply;
    std::uint64_t entry = 0;
    template <class F> void Visit(F &&f) { f(entry); }
};

// One property (IORegistryEntryCreateCFProperty). found is false when the
// entry has no such key or is gone.
struct GetPropertyRequest {
    static constexpr Op kOp = Op::GetProperty;
    using Reply = PropertyReply;
    std::uint64_t entry = 0;
    std::string key;
    template <class F> void Visit(F &&f) { f(entry); f(key); }
};

// All properties as one dictionary (IORegistryEntryCreateCFProperties).
// found is false for an entry that is gone.
struct GetPropertiesRequest {
    static constexpr Op kOp = Op::GetProperties;
    using Reply = PropertyReply;
    std::uint64_t entry = 0;
    template <class F> void Visit(F &&f) { f(entry); }
};

// IORegistryEntrySetCFProperties: hands `properties` to the entry's service.
// Only the user-client service accepts them (a configuration message: a
// dictionary; it is logged, result 0); a value that is not a dictionary ->
// kIOReturnBadArgument; any other entry -> kIOReturnUnsupported; gone ->
// kIOReturnNoDevice. Registry properties themselves do not change.
struct SetPropertiesRequest {
    static constexpr Op kOp = Op::SetProperties;
    using Reply = ResultReply;
    std::uint64_t entry = 0;
    PropertyValue properties;
    template <class F> void Visit(F &&f) { f(entry); f(properties); }
};

// Hands the emulator's end of a notification port socketpair over (the
// descriptor travels with this request as SCM_RIGHTS; without one ->
// kIOReturnBadArgument). The client closes its copy of that end afterwards.
struct PortReply {
    std::int32_t result = 0;
    std::uint64_t port = 0;
    template <class F> void Visit(F &&f) { f(result); f(port); }
};
struct RegisterPortRequest {
    static constexpr Op kOp = Op::RegisterPort;
    using Reply = PortReply;
    template <class F> void Visit(F &&) {}
};

// Forgets a port: its notifications are removed, data queues stop signalling
// it, the emulator closes its end (IONotificationPortDestroy,
// mach_port_destroy of a data-queue port).
struct UnregisterPortRequest {
    static constexpr Op kOp = Op::UnregisterPort;
    using Reply = ResultReply;
    std::uint64_t port = 0;
    template <class F> void Visit(F &&f) { f(port); }
};

// IOServiceAddMatchingNotification. kind kFirstMatch: an event for each
// entry conforming to className that is published from now on; the reply
// also lists the entries that already conform (the initial contents of the
// platform's notification iterator). kind kTerminated: an event for each
// conforming entry that is removed from now on; the reply lists none.
// `cookie` is the client's own value, given back in each event. A className
// over 256 bytes -> kIOReturnBadArgument.
struct NotificationReply {
    std::int32_t result = 0;
    std::uint64_t notification = 0;
    std::vector<std::uint64_t> existing;
    template <class F> void Visit(F &&f) { f(result); f(notification); f(existing); }
};
struct AddNotificationRequest {
    static constexpr std::uint32_t kFirstMatch = 1;  // "IOServiceFirstMatch"
    static constexpr std::uint32_t kTerminated = 2;  // "IOServiceTerminate"
    static constexpr Op kOp = Op::AddNotification;
    using Reply = NotificationReply;
    std::uint64_t port = 0;
    std::uint32_t kind = kFirstMatch;
    std::string className;
    std::uint64_t cookie = 0;
    template <class F> void Visit(F &&f) { f(port); f(kind); f(className); f(cookie); }
};

// Removes a notification (releasing its iterator); its events not yet taken
// are dropped.
struct RemoveNotificationRequest {
    static constexpr Op kOp = Op::RemoveNotification;
    using Reply = ResultReply;
    std::uint64_t notification = 0;
    template <class F> void Visit(F &&f) { f(notification); }
};

// Takes every pending event of a port, oldest first (call it when the port
// signals kEvents; it answers an empty list when there is nothing). A port
// keeps at most 1024 events; while it is full, new ones are dropped, and the
// next take says so (overflowed): the client must then look for itself.
struct MatchEvent {
    std::uint64_t notification = 0;
    std::uint64_t cookie = 0;
    std::uint32_t kind = 0;  // AddNotificationRequest::kFirstMatch / kTerminated
    std::uint64_t entry = 0;
    template <class F> void Visit(F &&f) { f(notification); f(cookie); f(kind); f(entry); }
};
struct EventsReply {
    std::vector<MatchEvent> events;
    bool overflowed = false;
    template <class F> void Visit(F &&f) { f(events); f(overflowed); }
};
struct TakeEventsRequest {
    static constexpr Op kOp = Op::TakeEvents;
    using Reply = EventsReply;
    std::uint64_t port = 0;
    template <class F> void Visit(F &&f) { f(port); }
};

// IOServiceOpen: a user-client connection of `type` to a service. Only the
// user-client service with type 0 opens; another type -> kIOReturnBadArgument,
// another service -> kIOReturnUnsupported, a removed one -> kIOReturnNoDevice,
// the fault refuse-connection -> its code. connection is 0 on failure.
struct ConnectionReply {
    std::int32_t result = 0;
    std::uint64_t connection = 0;
    template <class F> void Visit(F &&f) { f(result); f(connection); }
};
struct ServiceOpenRequest {
    static constexpr Op kOp = Op::ServiceOpen;
    using Reply = ConnectionReply;
    std::uint64_t entry = 0;
    std::uint32_t type = 0;
    template <class F> void Visit(F &&f) { f(entry); f(type); }
};

// IOServiceClose. The driver posts its ending message unless Close (selector
// 1) already did; the queue memory stays valid in the client's mapping.
struct ServiceCloseRequest {
    static constexpr Op kOp = Op::ServiceClose;
    using Reply = ResultReply;
    std::uint64_t connection = 0;
    template <class F> void Visit(F &&f) { f(connection); }
};

// One user-client method call, whichever IOKit entry point made it.
//   scalarBits: 32 for the 32-bit era entry points (IOConnectMethodScalarI...;
//     every scalar must then fit 32 bits, else kIOReturnBadArgument), 64 for
//     IOConnectCallMethod / IOConnectCallScalarMethod. Scalars are sent
//     exactly as the entry point holds them (a 64-bit caller's zero-extended
//     value stays 0x00000000FFFFFD70); the call log prints them with 8 or 16
//     hex digits accordingly, so the two families can be told apart.
//   scalarOutputCount: how many output scalars the caller has room for.
//   structOutputCapacity: size of the caller's structure output buffer.
//   entryPoint: the IOKit function's name, for the call log ("via=...";
//     quoted and escaped unless only letters, digits and _, cut after 4096 bytes).
// Reply: scalarOutputs holds what the method produced (64-bit; a 32-bit
// caller keeps the low 32 bits), structOutput at most the capacity.
struct CallMethodReply {
    std::int32_t result = 0;
    std::vector<std::uint64_t> scalarOutputs;
    std::vector<std::uint8_t> structOutput;
    template <class F> void Visit(F &&f) { f(result); f(scalarOutputs); f(structOutput); }
};
struct CallMethodRequest {
    static constexpr Op kOp = Op::CallMethod;
    using Reply = CallMethodReply;
    std::uint64_t connection = 0;
    std::uint32_t selector = 0;
    std::uint32_t scalarBits = 64;
    std::vector<std::uint64_t> scalarInputs;
    std::vector<std::uint8_t> structInput;
    std::uint32_t scalarOutputCount = 0;
    std::uint32_t structOutputCapacity = 0;
    std::string entryPoint;
    template <class F> void Visit(F &&f) {
        f(connection); f(selector); f(scalarBits); f(scalarInputs); f(structInput);
        f(scalarOutputCount); f(structOutputCapacity); f(entryPoint);
    }
};

// IOConnectSetNotificationPort: type 1 sends the connection's data-queue
// signals (PortSignal::kDataAvailable, reference = the connection id) to
// `port`; port 0 stops them. `reference` (the platform's reference argument)
// is only recorded. Other types -> kIOReturnBadArgument.
struct SetNotificationPortRequest {
    static constexpr Op kOp = Op::SetNotificationPort;
    using Reply = ResultReply;
    std::uint64_t connection = 0;
    std::uint32_t type = 1;
    std::uint64_t port = 0;
    std::uint64_t reference = 0;
    template <class F> void Visit(F &&f) { f(connection); f(type); f(port); f(reference); }
};

// IOConnectMapMemory, memory type 0 only (else kIOReturnBadArgument): the
// connection's data queue. On success the reply carries a memfd (SCM_RIGHTS)
// of `size` bytes to mmap(PROT_READ|PROT_WRITE, MAP_SHARED) at offset 0; the
// client closes the descriptor after mapping. Mapping again gives the same
// queue. size is the whole mapping (header included), as IOConnectMapMemory
// reports it.
struct MapReply {
    std::int32_t result = 0;
    std::uint64_t size = 0;
    template <class F> void Visit(F &&f) { f(result); f(size); }
};
struct MapMemoryRequest {
    static constexpr Op kOp = Op::MapMemory;
    using Reply = MapReply;
    std::uint64_t connection = 0;
    std::uint32_t memoryType = 0;
    template <class F> void Visit(F &&f) { f(connection); f(memoryType); }
};

// IOConnectUnmapMemory: the client munmaps by itself and tells the emulator.
// 0 when the memory was mapped, kIOReturnBadArgument otherwise. Allowed on a
// closed or dead connection of this socket too.
struct UnmapMemoryRequest {
    static constexpr Op kOp = Op::UnmapMemory;
    using Reply = ResultReply;
    std::uint64_t connection = 0;
    std::uint32_t memoryType = 0;
    template <class F> void Visit(F &&f) { f(connection); f(memoryType); }
};

// IOCreatePlugInInterfaceForService for the USB device plug-in: 0 for a live
// IOUSBDevice entry, kIOReturnUnsupported for another entry, kIOReturnNoDevice
// for a removed one. The COM-style interfaces themselves live in the client.
struct PlugInCreateRequest {
    static constexpr Op kOp = Op::PlugInCreate;
    using Reply = ResultReply;
    std::uint64_t entry = 0;
    template <class F> void Visit(F &&f) { f(entry); }
};

// IODestroyPlugInInterface of a plug-in made for the entry: 0, or what the
// fault destroy-plugin of its device asks (also after re-enumeration: the
// device id survives the entry).
struct PlugInDestroyRequest {
    static constexpr Op kOp = Op::PlugInDestroy;
    using Reply = ResultReply;
    std::uint64_t entry = 0;
    template <class F> void Visit(F &&f) { f(entry); }
};

// USBDeviceOpen / USBDeviceClose / USBDeviceReEnumerate on an IOUSBDevice
// entry (see THE EMULATED MACHINE). Close of a device this socket has not
// open -> kIOReturnNotOpen. ReEnumerate: options are logged; the fault
// reenumerate-fails -> its code (the device stays).
struct DeviceOpenRequest {
    static constexpr Op kOp = Op::DeviceOpen;
    using Reply = ResultReply;
    std::uint64_t entry = 0;
    template <class F> void Visit(F &&f) { f(entry); }
};
struct DeviceCloseRequest {
    static constexpr Op kOp = Op::DeviceClose;
    using Reply = ResultReply;
    std::uint64_t entry = 0;
    template <class F> void Visit(F &&f) { f(entry); }
};
struct DeviceReEnumerateRequest {
    static constexpr Op kOp = Op::DeviceReEnumerate;
    using Reply = ResultReply;
    std::uint64_t entry = 0;
    std::uint32_t options = 0;
    template <class F> void Visit(F &&f) { f(entry); f(options); }
};

// A control command (the arguments after `cantor-emulator`, e.g.
// {"plug", "--product", "0x3c17"}); the reply is what the command prints and
// its exit status. `cantor-emulator` prints `out` to stdout and `err` to
// stderr and exits with exitCode.
struct ControlReply {
    std::int32_t exitCode = 0;
    std::string out;
    std::string err;
    template <class F> void Visit(F &&f) { f(exitCode); f(out); f(err); }
};
struct ControlRequest {
    static constexpr Op kOp = Op::Control;
    using Reply = ControlReply;
    std::vector<std::string> args;
    template <class F> void Visit(F &&f) { f(args); }
};

// Whether a kernel extension bundle is installed on the emulated machine
// (the file test of a path under /System/Library/Extensions/). Only the
// Cantor driver's bundle, "VeltoCantorUSB.kext", can be installed; it is,
// until `cantor-emulator kext remove`.
inline constexpr char kDriverBundleName[] = "VeltoCantorUSB.kext";
struct KextQueryReply {
    bool installed = false;
    template <class F> void Visit(F &&f) { f(installed); }
};
struct KextQueryRequest {
    static constexpr Op kOp = Op::KextQuery;
    using Reply = KextQueryReply;
    std::string bundleName;  // "VeltoCantorUSB.kext"
    template <class F> void Visit(F &&f) { f(bundleName); }
};

// Every request, in Op order (variant index + 1 == Op value).
using Request = std::variant<HelloRequest, MatchServicesRequest, GetEntryInfoRequest, GetChildrenRequest,
                             GetDescendantsRequest, GetPropertyRequest, GetPropertiesRequest, SetPropertiesRequest,
                             RegisterPortRequest, UnregisterPortRequest, AddNotificationRequest,
                             RemoveNotificationRequest, TakeEventsRequest, ServiceOpenRequest, ServiceCloseRequest,
                             CallMethodRequest, SetNotificationPortRequest, MapMemoryRequest, UnmapMemoryRequest,
                             PlugInCreateRequest, PlugInDestroyRequest, DeviceOpenRequest, DeviceCloseRequest,
                             DeviceReEnumerateRequest, ControlRequest, KextQueryRequest>;

// ---- Port signals -------------------------------------------------------

// The datagram the emulator writes to a notification port: 16 bytes,
// little-endian: u32 magic kPortSignalMagic, u32 kind, u64 reference.
inline constexpr std::size_t kPortSignalSize = 16;
inline constexpr std::uint32_t kPortSignalMagic = 0x43544e50;  // "PNTC" in memory
struct PortSignal {
    static constexpr std::uint32_t kEvents = 1;         // reference: 0
    static constexpr std::uint32_t kDataAvailable = 2;  // reference: the connection id
    std::uint32_t kind = 0;
    std::uint64_t reference = 0;
};
void EncodePortSignal(const PortSignal &signal, std::uint8_t out[kPortSignalSize]);
bool DecodePortSignal(const std::uint8_t *data, std::size_t size, PortSignal &signal);

// ---- Payload codecs (used by SocketTransport; exposed for tests) ---------

std::vector<std::uint8_t> EncodeRequest(const Request &request);
bool DecodeRequest(const std::uint8_t *data, std::size_t size, Request &request);

template <class Reply>
std::vector<std::uint8_t> EncodeReply(const Reply &reply);
template <class Reply>
bool DecodeReply(const std::uint8_t *data, std::size_t size, Reply &reply);

}  // namespace CantorEmulator

#include "MessageCodec.inl"
