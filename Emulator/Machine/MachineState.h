// The machine's inner records and the helpers its sources share (private
// to the Machine's sources).
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "Machine.h"

namespace CantorEmulator {

namespace R = IOReturnCodes;

inline constexpr const char *kUserClientClass = "VeltoUsbCantorUserClientDevice";
inline constexpr const char *kUsbDeviceClass = "IOUSBDevice";

inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr std::size_t kKeptLineBuffer = 64 * 1024;

// "0x" and at least `digits` lower-case hex digits.
inline char *PutHex(char *at, std::uint64_t value, int digits) {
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

inline std::string Hex(std::uint64_t value, int digits) {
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
inline std::string_view ClientText(const std::string &text, std::string &quoted) {
    if (text.empty()) return "-";
    const bool plain = text.size() <= Machine::kMaxLoggedTextBytes &&
                       std::all_of(text.begin(), text.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                       });
    if (plain) return text;
    quoted = QuoteText(text, Machine::kMaxLoggedTextBytes);
    return quoted;
}

inline std::string Pid(std::uint32_t pid) { return " pid=" + std::to_string(pid); }

// The request handlers, one per request (each in the source of its part).
#define CANTOR_SERVE(Type) \
    template <>            \
    Type::Reply Machine::Serve<Type>(Session & session, const Type &request, int receivedFd, int *replyFd)
#define CANTOR_DECLARE_SERVE(Type) CANTOR_SERVE(Type);
CANTOR_DECLARE_SERVE(HelloRequest)
CANTOR_DECLARE_SERVE(MatchServicesRequest)
CANTOR_DECLARE_SERVE(GetEntryInfoRequest)
CANTOR_DECLARE_SERVE(GetChildrenRequest)
CANTOR_DECLARE_SERVE(GetDescendantsRequest)
CANTOR_DECLARE_SERVE(GetPropertyRequest)
CANTOR_DECLARE_SERVE(GetPropertiesRequest)
CANTOR_DECLARE_SERVE(SetPropertiesRequest)
CANTOR_DECLARE_SERVE(RegisterPortRequest)
CANTOR_DECLARE_SERVE(UnregisterPortRequest)
CANTOR_DECLARE_SERVE(AddNotificationRequest)
CANTOR_DECLARE_SERVE(RemoveNotificationRequest)
CANTOR_DECLARE_SERVE(TakeEventsRequest)
CANTOR_DECLARE_SERVE(ServiceOpenRequest)
CANTOR_DECLARE_SERVE(ServiceCloseRequest)
CANTOR_DECLARE_SERVE(SetNotificationPortRequest)
CANTOR_DECLARE_SERVE(MapMemoryRequest)
CANTOR_DECLARE_SERVE(UnmapMemoryRequest)
CANTOR_DECLARE_SERVE(PlugInCreateRequest)
CANTOR_DECLARE_SERVE(PlugInDestroyRequest)
CANTOR_DECLARE_SERVE(DeviceOpenRequest)
CANTOR_DECLARE_SERVE(DeviceCloseRequest)
CANTOR_DECLARE_SERVE(DeviceReEnumerateRequest)
CANTOR_DECLARE_SERVE(ControlRequest)
CANTOR_DECLARE_SERVE(KextQueryRequest)
#undef CANTOR_DECLARE_SERVE

struct Machine::Queue {
    int fd = -1;
    void *memory = nullptr;
    std::size_t size = 0;
    ~Queue() {
        if (memory) munmap(memory, size);
        if (fd >= 0) close(fd);
    }
};

struct Machine::Connection {
    std::uint64_t id = 0;
    std::uint64_t session = 0;
    std::uint64_t device = 0;
    std::uint64_t entry = 0;
    bool opened = false;
    bool dead = false;
    bool endingPosted = false;
    bool mapped = false;
    std::unique_ptr<Queue> queue;
    std::uint64_t port = 0;
    std::uint64_t reference = 0;
};

struct Machine::Port {
    std::uint64_t id = 0;
    std::uint64_t session = 0;
    int fd = -1;
    std::deque<MatchEvent> pending;
    bool overflowed = false;  // an event was dropped since the last take
    ~Port() {
        if (fd >= 0) close(fd);
    }
};

struct Machine::Notification {
    std::uint64_t id = 0;
    std::uint64_t session = 0;
    std::uint64_t port = 0;
    std::uint64_t cookie = 0;
    std::uint32_t kind = 0;
    std::string className;
};

struct Machine::Device {
    std::uint64_t id = 0;
    DeviceSetup setup;
    std::uint32_t location = 0;
    std::map<std::uint32_t, std::vector<std::uint8_t>> records;
    DeviceFaults faults;
    std::uint64_t usbEntry = 0;
    std::vector<std::uint64_t> driverEntries;  // the driver's entries right below the USB device
    std::uint64_t openedBy = 0;  // session holding USBDeviceOpen
    std::size_t connections = 0;  // that refer to it, dead ones too: an unplugged device goes with the last
    bool plugged = true;
};

struct Machine::Session {
    std::uint64_t id = 0;
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::string name;
    std::uint64_t requests = 0;
    std::size_t ports = 0;
    std::size_t connections = 0;
    std::size_t notifications = 0;
    std::uint64_t bufferBytes = 0;  // its call socket's buffers
    Peer peer;
    bool mayUseMixer = false;       // DeviceAccess, decided when it connects
    bool mayDriveUsb = false;
};

// The driver's ending message: one 32-bit word 1, host byte order.
inline std::vector<std::uint8_t> EndingMessage() { return {1, 0, 0, 0}; }

}  // namespace CantorEmulator
