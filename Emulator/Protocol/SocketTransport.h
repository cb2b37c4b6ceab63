// Frames over UNIX stream sockets (see EmulatorProtocol.h, TRANSPORT), and
// the client side of a call socket.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "EmulatorProtocol.h"

namespace CantorEmulator {

// Writes one frame; `fd` >= 0 travels with it as SCM_RIGHTS. Retries on
// EINTR, never raises SIGPIPE. False when the peer is gone.
bool WriteFrame(int socket, const std::vector<std::uint8_t> &payload, int fd = -1);
// The same for a whole frame, length word included (EncodeRequestFrame).
bool SendFrame(int socket, const std::vector<std::uint8_t> &frame, int fd = -1);

// Reads one frame into `payload`; a descriptor that came with it is stored in
// *fd (close-on-exec), or -1 (a descriptor that arrives when none is wanted is
// closed). False at end of stream, on error, or for a frame over
// kMaxFrameSize. The buffer grows with the bytes that arrive, not with the
// length the frame announces.
bool ReadFrame(int socket, std::vector<std::uint8_t> &payload, int *fd = nullptr);

// One send (sendmsg when `fd` >= 0 travels with its first byte) or one
// recvmsg (at most one descriptor kept in *fd when it is -1, any other
// closed), EINTR retried: the byte count, 0 at end of stream, -1 with errno.
// `flags` are added to the call's own (MSG_DONTWAIT: never block).
ssize_t SendSome(int socket, const std::uint8_t *data, std::size_t size, int fd, int flags = 0);
ssize_t ReceiveSome(int socket, std::uint8_t *data, std::size_t size, int *fd, int flags = 0);

// Connects a stream socket to `path`; -1 with errno set on failure.
int ConnectUnixSocket(const std::string &path);

// A lock taken in the order it is asked for. A mutex lets the thread that
// has just released it take it again at once, so a thread making one call
// after another would keep a second thread's call waiting for as long as it
// goes on (and wake that thread for nothing after every call).
class TurnLock {
public:
    void lock() {
        const std::uint32_t turn = fNext.fetch_add(1);
        for (std::uint32_t serving = fServing.load(); serving != turn; serving = fServing.load()) fServing.wait(serving);
    }
    void unlock() {
        // Sequentially consistent with lock(): either a newcomer sees this
        // turn end, or this sees the newcomer and wakes it.
        const std::uint32_t serving = fServing.fetch_add(1) + 1;
        if (fNext.load() != serving) fServing.notify_all();
    }
    // Threads waiting for their turn.
    std::uint32_t Waiting() const {
        const std::uint32_t next = fNext.load(), serving = fServing.load();
        return next == serving ? 0 : next - serving - 1;
    }

private:
    std::atomic<std::uint32_t> fNext{0};     // the turn the next locker gets
    std::atomic<std::uint32_t> fServing{0};  // the turn that holds the lock
};

// One call socket to the emulator. Thread-safe: calls are serialised, and
// made in the order they come.
class EmulatorConnection {
public:
    EmulatorConnection() = default;
    ~EmulatorConnection();
    EmulatorConnection(const EmulatorConnection &) = delete;
    EmulatorConnection &operator=(const EmulatorConnection &) = delete;

    // Connects and says Hello. False (with `Error()` telling why) when no
    // emulator answers at `path`, or when it turns the socket away
    // (`Refused()`: the account holds all the emulator allows it).
    bool Open(const std::string &path, const std::string &clientName = "client");
    void Close();
    bool IsOpen() const;
    const std::string &Error() const { return fError; }
    bool Refused() const { return fRefused; }

    // Sends one request and waits for its reply. `sendFd` (>= 0) travels with
    // the request; a descriptor that comes with the reply is stored in
    // *receivedFd (the caller closes it). nullopt when the emulator is gone;
    // the connection is then closed.
    template <class Req>
    std::optional<typename Req::Reply> Call(const Req &request, int sendFd = -1, int *receivedFd = nullptr) {
        typename Req::Reply reply{};
        if (!Call(request, reply, sendFd, receivedFd)) return std::nullopt;
        return reply;
    }
    // The same, decoding into `reply`: a caller that keeps its reply object
    // from call to call makes no allocation for it once it has grown.
    template <class Req>
    bool Call(const Req &request, typename Req::Reply &reply, int sendFd = -1, int *receivedFd = nullptr) {
        std::lock_guard<TurnLock> lock(fTurns);
        EncodeRequestFrame(request, fRequest);
        if (!ExchangeLocked(sendFd, receivedFd)) return false;
        if (!DecodeReply(fReply.data(), fReply.size(), reply)) {
            CloseLocked();
            return false;
        }
        return true;
    }

private:
    // Sends fRequest and reads the reply into fReply (fTurns held).
    bool ExchangeLocked(int sendFd, int *receivedFd);
    void CloseLocked();
    TurnLock fTurns;
    std::atomic<int> fSocket{-1};  // changed with fTurns held
    // Kept from call to call: no allocation per call once they have grown.
    std::vector<std::uint8_t> fRequest;
    std::vector<std::uint8_t> fReply;
    std::string fError;
    bool fRefused = false;
};

}  // namespace CantorEmulator
