// GetProperty:: through the mixer user client and a private emulator, and a
// bare UNIX-socket ping-pong between two processes with messages of the
// sizes that round trip puts on the wire, measured in the same run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "EmulatorFixture.h"
#include "EmulatorProtocol.h"
#include "VeltoUsbCantorPreferences.h"
#include "VeltoUsbCantorUserClient.h"

namespace {

// Frame sizes (length word included) of one GetProperty:: request and reply.
std::pair<std::size_t, std::size_t> GetPropertyFrameSizes() {
    CantorEmulator::CallMethodRequest request;
    request.connection = 3;
    request.selector = 2;
    request.scalarInputs = {1004};
    request.scalarOutputCount = 1;
    request.entryPoint = "IOConnectCallScalarMethod";
    CantorEmulator::CallMethodReply reply;
    reply.scalarOutputs = {0xFFFFFD70};
    return {4 + CantorEmulator::EncodeRequest(request).size(), 4 + CantorEmulator::EncodeReply(reply).size()};
}

bool Exact(int fd, void *buffer, std::size_t size, bool reading) {
    auto *bytes = static_cast<char *>(buffer);
    while (size > 0) {
        ssize_t n = reading ? read(fd, bytes, size) : write(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void BM_GetPropertyRoundTrip(benchmark::State &state) {
    CantorTest::EmulatorFixture emulator;
    emulator.Plug();
    auto *preferences = NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true);
    auto *client = NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(preferences);
    if (client->Connect("VeltoUsbCantorUserClientDevice", VeltoUsbCantorUserClient::ListenForData) != kIOReturnSuccess) {
        state.SkipWithError("no connection to the emulator");
        return;
    }
    UInt32 value = 0;
    for (auto _ : state) {
        if (client->GetProperty(1004, &value) != kIOReturnSuccess) {
            state.SkipWithError("GetProperty failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    client->Disconnect();
    client->release();
    preferences->release();
}
BENCHMARK(BM_GetPropertyRoundTrip)->UseRealTime();

// The bare peer: a child process that answers every request of the given
// size with a reply of the given size over a socket pair. Answers our end, or
// -1 (with the child's pid in *child).
int StartBarePeer(benchmark::State &state, size_t requestSize, size_t replySize, pid_t *child) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return -1;
    }
    *child = fork();
    if (*child == 0) {
        close(pair[0]);
        std::vector<char> in(requestSize), out(replySize, 'r');
        while (Exact(pair[1], in.data(), in.size(), true) && Exact(pair[1], out.data(), out.size(), false)) {
        }
        _exit(0);
    }
    close(pair[1]);
    return pair[0];
}

void BM_BareSocketPingPong(benchmark::State &state) {
    auto [requestSize, replySize] = GetPropertyFrameSizes();
    pid_t child = -1;
    int peer = StartBarePeer(state, requestSize, replySize, &child);
    if (peer < 0) return;
    std::vector<char> out(requestSize, 'q'), in(replySize);
    for (auto _ : state) {
        if (!Exact(peer, out.data(), out.size(), false) || !Exact(peer, in.data(), in.size(), true)) {
            state.SkipWithError("peer gone");
            break;
        }
    }
    close(peer);
    waitpid(child, nullptr, 0);
    state.counters["request_bytes"] = static_cast<double>(requestSize);
    state.counters["reply_bytes"] = static_cast<double>(replySize);
}
BENCHMARK(BM_BareSocketPingPong)->UseRealTime();

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The two side by side: batches of each alternate, so that both meet the same
// load of the machine, and the ratio is that of the batch medians.
void BM_GetPropertyAgainstBare(benchmark::State &state) {
    auto [requestSize, replySize] = GetPropertyFrameSizes();
    pid_t child = -1;
    int peer = StartBarePeer(state, requestSize, replySize, &child);
    if (peer < 0) return;
    CantorTest::EmulatorFixture emulator;
    emulator.Plug();
    auto *preferences = NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true);
    auto *client = NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(preferences);
    std::vector<double> calls, bare;
    if (client->Connect("VeltoUsbCantorUserClientDevice", VeltoUsbCantorUserClient::ListenForData) == kIOReturnSuccess) {
        std::vector<char> out(requestSize, 'q'), in(replySize);
        constexpr int kBatch = 50;
        UInt32 value = 0;
        for (auto _ : state) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i) client->GetProperty(1004, &value);
            auto middle = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i)
                if (!Exact(peer, out.data(), out.size(), false) || !Exact(peer, in.data(), in.size(), true)) break;
            auto end = std::chrono::steady_clock::now();
            calls.push_back(std::chrono::duration<double, std::nano>(middle - start).count() / kBatch);
            bare.push_back(std::chrono::duration<double, std::nano>(end - middle).count() / kBatch);
        }
        client->Disconnect();
    } else {
        state.SkipWithError("no connection to the emulator");
    }
    client->release();
    preferences->release();
    close(peer);
    waitpid(child, nullptr, 0);
    state.counters["get_property_ns"] = Median(calls);
    state.counters["bare_ns"] = Median(bare);
    state.counters["ratio"] = Median(calls) / Median(bare);
}
BENCHMARK(BM_GetPropertyAgainstBare)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
