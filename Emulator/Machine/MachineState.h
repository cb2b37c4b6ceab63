// The machine's inner records (private to the Machine's sources).
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include "Machine.h"

namespace CantorEmulator {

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
    MixerValues mixer;
    std::map<std::uint32_t, std::vector<std::uint8_t>> records;
    DeviceFaults faults;
    std::uint64_t usbEntry = 0;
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
    bool mayUseMixer = false;       // DeviceAccess, decided when it connects
    bool mayDriveUsb = false;
};

// The driver's ending message: one 32-bit word 1, host byte order.
inline std::vector<std::uint8_t> EndingMessage() { return {1, 0, 0, 0}; }

// The driver's name for a method call, as the call log prints it.
const char *MethodName(const CallMethodRequest &request);

}  // namespace CantorEmulator
