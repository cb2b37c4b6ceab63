/*
 * Receives each decoded request for a session and turns it into an encoded reply frame. Handle
 * takes the machine's one mutex, picks the Serve overload for the message type, or ServeCall for
 * method calls, and encodes the reply before letting go. The log helpers and entry lookups rely on
 * that lock being held, as they use shared state such as fLine and fLogAccount.
 */
#include "Machine.h"

#include <cstdio>
#include <type_traits>

#include "MachineState.h"

namespace CantorEmulator {

std::string ResultText(std::int32_t result) { return Hex(static_cast<std::uint32_t>(result), 8); }

// Driver is abstract and held by reference, so it must outlive the machine.
Machine::Machine(Driver &driver, DeviceAccess access) : fDriver(driver), fAccess(std::move(access)) {}

Machine::~Machine() {
    std::lock_guard<std::mutex> lock(fMutex);
    fConnections.clear();
    fNotifications.clear();
    fPorts.clear();
}

void Machine::Log(std::uint64_t device, const std::string &line) {
    // The 21 extra bytes are room for a 64-bit device id of up to 20 digits and the space.
    LineWriter writer(fLine, line.size() + 21);
    writer.Decimal(device);
    writer.Char(' ');
    writer.Text(line);
    Record(device, writer.Line());
}

void Machine::Record(std::uint64_t device, std::string_view text) {
    // `text` may point into fLine, so it has to reach the log before the buffer is released below.
    fLog.Add(device, text, Clock::now(), fLogAccount);
    // A line buffer grown for one long line (a large property list) is not kept.
    if (fLine.capacity() > kKeptLineBuffer) std::string().swap(fLine);
}

Machine::Account &Machine::AccountOf(const Session &session) { return fAccounts[session.uid]; }

// For a USB device entry `logAs` is set even when the device is gone, so the refusal can be logged
// under it. Any other entry leaves `logAs` alone: a removed one gives kNoDevice, an unknown one or
// one of another class kBadArgument.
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

CANTOR_SERVE(HelloRequest) {
    session.name = request.client.substr(0, CutLength(request.client, kMaxNameBytes));
    return HelloReply{kProtocolVersion, static_cast<std::uint32_t>(getpid()), ""};
}

CANTOR_SERVE(ControlRequest) {
    // The server runs control commands (outside the lock: they take it per step).
    return ControlReply{1, "", "cantor-emulator: control request not handled\n"};
}

CANTOR_SERVE(KextQueryRequest) {
    return KextQueryReply{request.bundleName == kDriverBundleName && fDriverBundleInstalled};
}

void Machine::Handle(std::uint64_t sessionId, Request &request, int receivedFd, int *replyFd,
                     std::vector<std::uint8_t> &replyFrame) {
    *replyFd = -1;
    // Only RegisterPortRequest takes a descriptor; one sent with another request is closed here,
    // or it would leak.
    if (receivedFd >= 0 && !std::holds_alternative<RegisterPortRequest>(request)) {
        close(receivedFd);
        receivedFd = -1;
    }
    std::lock_guard<std::mutex> lock(fMutex);
    auto &session = *fSessions.at(sessionId);
    ++session.requests;
    // Set before serving, so that lines logged for this request go to the caller's account.
    fLogAccount = session.uid;
    std::visit(
        [&](auto &message) {
            if constexpr (std::is_same_v<std::decay_t<decltype(message)>, CallMethodRequest>) {
                // fCallReply is reused from call to call, so it must be encoded before the lock is
                // released and another client's call overwrites it.
                ServeCall(session, message, fCallReply);
                EncodeReplyFrame(fCallReply, replyFrame);
            } else {
                EncodeReplyFrame(Serve(session, message, receivedFd, replyFd), replyFrame);
            }
        },
        request);
}

// Counts a request without serving it and returns the session's uid, read under the same lock; the
// session must exist, as at() throws otherwise.
std::uint32_t Machine::CountRequest(std::uint64_t sessionId) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto &session = *fSessions.at(sessionId);
    ++session.requests;
    return session.uid;
}

}  // namespace CantorEmulator
