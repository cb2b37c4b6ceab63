// Restore latency of the running CantorCS (plug -> the driver receives the
// saved values), against a bare GetProperty round trip to the same emulator,
// and the idle service's wake-ups.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "EmulatorFixture.h"
#include "ServiceProcess.h"
#include "VeltoUsbCantorPreferences.h"
#include "VeltoUsbCantorUserClient.h"

namespace {

using namespace CantorTest;

EmulatorFixture &Emulator() {
    static EmulatorFixture *emulator = new EmulatorFixture();
    return *emulator;
}

// When the driver received selector 1002 for the device, in microseconds of
// the monotonic clock (the emulator's call log times), or -1.
long long RestoreTime(std::uint64_t id) {
    auto calls = Emulator().Control({"calls", "--times", std::to_string(id)});
    std::istringstream lines(calls.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" selector=1002 ") != std::string::npos) return std::stoll(line.substr(2));
    return -1;
}

long long NowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Timed from just before the plug to the driver's receipt of the values, both
// on the monotonic clock; the benchmark looks for the receipt only now and
// then, so its looking does not slow the service down.
void BM_PlugToRestore(benchmark::State &state) {
    auto &emulator = Emulator();
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, {"CANTOR_FOLDER_ROOT=" + emulator.Folder() + "/settings"});
    for (auto _ : state) {
        const long long start = NowMicroseconds();
        auto id = emulator.Plug();
        long long restored;
        while ((restored = RestoreTime(id)) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.SetIterationTime(static_cast<double>(restored - start) / 1e6);
        emulator.Unplug(id);
    }
    // Idle: no Cantor attached, the service blocked in its run loop.
    auto before = service.ContextSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["idle_wakeups_per_s"] = static_cast<double>(service.ContextSwitches() - before);
    service.Interrupt();
    service.WaitForExit();
}
BENCHMARK(BM_PlugToRestore)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseManualTime();

void BM_GetPropertyRoundTrip(benchmark::State &state) {
    auto &emulator = Emulator();
    auto id = emulator.Plug();
    VeltoUsbCantorPreferences *preferences = NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true);
    VeltoUsbCantorUserClient *client = NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(preferences);
    if (client->Connect("VeltoUsbCantorUserClientDevice", nullptr) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    UInt32 value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(client->GetProperty(1005, &value));
    client->Disconnect();
    client->release();
    preferences->release();
    emulator.Unplug(id);
}
BENCHMARK(BM_GetPropertyRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
