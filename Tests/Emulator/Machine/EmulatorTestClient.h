// A thin protocol client for the emulator's own tests: one call socket plus
// helpers for ports, connections and mapped queues.
#pragma once
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "DataQueueLayout.h"
#include "EmulatorProtocol.h"
#include "SocketTransport.h"

namespace CantorTest {

namespace CE = CantorEmulator;

// The client that made the port closes fd in its destructor, so a TestPort owns nothing and must
// not be used once that client is gone.
struct TestPort {
    std::uint64_t id = 0;
    int fd = -1;  // our end
};

// Owns the mapped memory and unmaps it at the end of its scope. A copy would unmap the same range
// again, so hand it on by reference, as Map takes it.
struct TestMapping {
    void *memory = nullptr;
    std::size_t size = 0;
    ~TestMapping() {
        if (memory) munmap(memory, size);
    }
    // Takes one entry with the listener's capacity.
    CE::DataQueue::Status Take(std::vector<std::uint8_t> &out, std::uint32_t capacity = 4004) {
        // The buffer needs its full length before Dequeue writes into it. The local size goes in
        // as the capacity and comes back as the entry's length, to which out is then cut; any
        // status but kOk leaves out empty. The local hides the member, hence this->size for the
        // mapping.
        out.assign(capacity, 0);
        std::uint32_t size = capacity;
        auto status = CE::DataQueue::Dequeue(memory, this->size, out.data(), &size);
        out.resize(status == CE::DataQueue::Status::kOk ? size : 0);
        return status;
    }
};

// Each request goes over one socket and waits for its reply. A lost connection throws, while a
// refusal by the emulator comes back in the reply's result for the test to judge.
class TestClient {
public:
    explicit TestClient(const std::string &path) {
        if (!fConnection.Open(path, "emulator-test")) throw std::runtime_error(fConnection.Error());
    }
    ~TestClient() {
        for (int fd : fFds) close(fd);
    }

    template <class Req>
    typename Req::Reply Call(const Req &request, int sendFd = -1, int *receivedFd = nullptr) {
        auto reply = fConnection.Call(request, sendFd, receivedFd);
        if (!reply) throw std::runtime_error("the emulator went away");
        return *reply;
    }

    std::vector<std::uint64_t> Match(const std::string &className) {
        return Call(CE::MatchServicesRequest{className}).entries;
    }
    // With no matching entry at() throws, which ends the test instead of letting it go on with a
    // made-up id.
    std::uint64_t UserClientOf(std::size_t index = 0) { return Match("VeltoUsbCantorUserClientDevice").at(index); }

    // Opens a user-client connection and sends Open; answers the connection.
    std::uint64_t Connect(std::uint64_t service, bool open = true) {
        auto reply = Call(CE::ServiceOpenRequest{service, 0});
        EXPECT_EQ(reply.result, 0);
        // Selector 0 is the Open call; pass open = false to get a connection on which it has not
        // been made.
        if (open) {
            EXPECT_EQ(Method(reply.connection, 0).result, 0);
        }
        return reply.connection;
    }

    CE::CallMethodReply Method(std::uint64_t connection, std::uint32_t selector, std::vector<std::uint64_t> scalars = {},
                               std::uint32_t bits = 64, std::vector<std::uint8_t> structInput = {},
                               std::uint32_t outputs = 0, std::uint32_t capacity = 0) {
        CE::CallMethodRequest request;
        request.connection = connection;
        request.selector = selector;
        request.scalarBits = bits;
        request.scalarInputs = std::move(scalars);
        request.structInput = std::move(structInput);
        request.scalarOutputCount = outputs;
        request.structOutputCapacity = capacity;
        // The name follows from bits alone, so a 64-bit call with struct input is sent under the
        // scalar name too.
        request.entryPoint = bits == 32 ? "IOConnectMethodScalarIScalarO" : "IOConnectCallScalarMethod";
        return Call(request);
    }

    // GetProperty; answers the output scalar (fails the test on an error).
    std::uint64_t Property(std::uint64_t connection, std::uint32_t id) {
        auto reply = Method(connection, 2, {id}, 64, {}, 1);
        EXPECT_EQ(reply.result, 0) << "property " << id;
        // EXPECT_EQ does not stop the test, so a failed call can reach this line without any
        // output; all ones stands in for the value then.
        return reply.scalarOutputs.empty() ? ~0ull : reply.scalarOutputs[0];
    }

    TestPort MakePort() {
        int pair[2];
        // Datagrams keep their boundaries, so one recv in WaitSignal reads one whole signal.
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        auto reply = Call(CE::RegisterPortRequest{}, pair[1]);
        // Our copy of the emulator's end must go: while it stayed open, the emulator closing its
        // own would not show on our end as a vanished peer.
        close(pair[1]);
        EXPECT_EQ(reply.result, 0);
        fFds.push_back(pair[0]);
        return TestPort{reply.port, pair[0]};
    }

    // Waits for one signal on a port; false after `timeoutMs`.
    static bool WaitSignal(const TestPort &port, CE::PortSignal &signal, int timeoutMs = 5000) {
        pollfd fd{port.fd, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) != 1) return false;
        std::uint8_t buf[64];
        ssize_t n = recv(port.fd, buf, sizeof buf, 0);
        return n > 0 && CE::DecodePortSignal(buf, static_cast<std::size_t>(n), signal);
    }
    static bool HasSignal(const TestPort &port) {
        // A zero timeout only looks: the signal is not read and stays for WaitSignal.
        pollfd fd{port.fd, POLLIN, 0};
        return poll(&fd, 1, 0) == 1;
    }

    // Maps the data queue of a connection and routes its signals to `port`.
    void Map(std::uint64_t connection, const TestPort *port, TestMapping &mapping) {
        if (port) {
            EXPECT_EQ(Call(CE::SetNotificationPortRequest{connection, 1, port->id, 0}).result, 0);
        }
        int fd = -1;
        auto reply = Call(CE::MapMemoryRequest{connection, 0}, -1, &fd);
        // ASSERT leaves only Map, not the calling test, which goes on with mapping.memory still
        // null.
        ASSERT_EQ(reply.result, 0);
        ASSERT_GE(fd, 0);
        mapping.size = reply.size;
        mapping.memory = mmap(nullptr, reply.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // A mapping outlives its descriptor, so it is closed at once, before the check below can
        // return.
        close(fd);
        ASSERT_NE(mapping.memory, MAP_FAILED);
    }

    // For tests that want the bare reply, which is empty on a lost connection where Call would
    // throw.
    CE::EmulatorConnection &Connection() { return fConnection; }

private:
    CE::EmulatorConnection fConnection;
    std::vector<int> fFds;
};

}  // namespace CantorTest
