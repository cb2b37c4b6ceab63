// Root's median method-call latency on an idle emulator and while another
// account (nobody) floods it from many call sockets, measured in the same
// run; and how much memory the emulator takes while that account asks for a
// full call log from many sockets at once. Needs root (to become nobody).
#include <benchmark/benchmark.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EmulatorFixture.h"
#include "EmulatorProtocol.h"
#include "SocketTransport.h"

namespace {

namespace CE = CantorEmulator;
using Clock = std::chrono::steady_clock;

// A root call socket with an open connection to the Cantor's user client.
struct RootClient {
    CE::EmulatorConnection connection;
    std::uint64_t userClient = 0;
    bool Open(const std::string &socket) {
        if (!connection.Open(socket, "root-client")) return false;
        auto services = connection.Call(CE::MatchServicesRequest{"VeltoUsbCantorUserClientDevice"});
        if (!services || services->entries.empty()) return false;
        auto opened = connection.Call(CE::ServiceOpenRequest{services->entries[0], 0});
        if (!opened || opened->result != 0) return false;
        userClient = opened->connection;
        return Method(0);
    }
    bool Method(std::uint32_t selector, std::vector<std::uint64_t> scalars = {}, std::uint32_t outputs = 0) {
        CE::CallMethodRequest request;
        request.connection = userClient;
        request.selector = selector;
        request.scalarInputs = std::move(scalars);
        request.scalarOutputCount = outputs;
        request.entryPoint = "IOConnectCallScalarMethod";
        auto reply = connection.Call(request);
        return reply && reply->result == 0;
    }
    // The median of `count` GetProperty calls, in microseconds.
    double MedianMicroseconds(int count) {
        std::vector<double> us;
        us.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto start = Clock::now();
            if (!Method(2, {1004}, 1)) return -1;
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        std::nth_element(us.begin(), us.begin() + count / 2, us.end());
        return us[static_cast<std::size_t>(count / 2)];
    }
};

// A child process as nobody with `sockets` call sockets, each sending
// `request` back to back until the child is killed. Answers its pid once
// every socket is open (-1 when it could not start).
template <class Req>
pid_t StartFlood(const std::string &socket, int sockets, const Req &request) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child != 0) {
        close(ready[1]);
        char byte = 0;
        const bool started = child > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (!started && child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        return started ? child : -1;
    }
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    std::vector<std::unique_ptr<CE::EmulatorConnection>> connections;
    for (int i = 0; i < sockets; ++i) {
        connections.push_back(std::make_unique<CE::EmulatorConnection>());
        if (!connections.back()->Open(socket, "flood")) _exit(2);
    }
    std::vector<std::thread> threads;
    for (auto &each : connections)
        threads.emplace_back([&request, connection = each.get()] {
            typename Req::Reply reply;
            while (connection->Call(request, reply)) {
            }
        });
    if (write(ready[1], "1", 1) != 1) _exit(3);
    for (auto &thread : threads) thread.join();
    _exit(0);
}

void Stop(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

bool Prepare(benchmark::State &state, CantorTest::EmulatorFixture &emulator, RootClient &root) {
    if (geteuid() != 0) {
        state.SkipWithError("needs root to run the flood as another account");
        return false;
    }
    emulator.Plug();
    if (chmod(emulator.Folder().c_str(), 0711) != 0 || !root.Open(emulator.SocketPath())) {
        state.SkipWithError("no connection to the emulator");
        return false;
    }
    return true;
}

// Root's GetProperty median, idle and under 63 call sockets of nobody that
// each send registry requests back to back.
void BM_RootLatencyUnderAnotherAccountsFlood(benchmark::State &state) {
    CantorTest::EmulatorFixture emulator;
    RootClient root;
    if (!Prepare(state, emulator, root)) return;
    constexpr int kCalls = 4000;
    for (auto _ : state) {
        root.MedianMicroseconds(500);  // warm
        const double idle = root.MedianMicroseconds(kCalls);
        pid_t flood = StartFlood(emulator.SocketPath(), 63, CE::MatchServicesRequest{"IOUSBDevice"});
        if (flood < 0) {
            state.SkipWithError("the flood did not start");
            return;
        }
        const double flooded = root.MedianMicroseconds(kCalls);
        Stop(flood);
        state.counters["idle_median_us"] = idle;
        state.counters["flood_median_us"] = flooded;
        state.counters["ratio"] = flooded / idle;
    }
}
BENCHMARK(BM_RootLatencyUnderAnotherAccountsFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The emulator's peak memory while 30 call sockets of nobody ask for the
// whole call log (full: its newest lines, at most 8 MiB) back to back.
void BM_MemoryUnderCallLogRequests(benchmark::State &state) {
    CantorTest::EmulatorFixture emulator;
    RootClient root;
    if (!Prepare(state, emulator, root)) return;
    // Fill the log with root's lines.
    for (int i = 0; i < 220000; ++i)
        if (!root.Method(2, {1004}, 1)) {
            state.SkipWithError("a call failed");
            return;
        }
    const long before = emulator.ProcessStatus("VmRSS");
    for (auto _ : state) {
        pid_t flood = StartFlood(emulator.SocketPath(), 30, CE::ControlRequest{{"calls"}});
        if (flood < 0) {
            state.SkipWithError("the flood did not start");
            return;
        }
        long peak = 0;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            peak = std::max(peak, emulator.ProcessStatus("VmRSS"));
        }
        const double rootDuring = root.MedianMicroseconds(200);
        Stop(flood);
        state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
        state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024;
        state.counters["root_median_us"] = rootDuring;
    }
}
BENCHMARK(BM_MemoryUnderCallLogRequests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
