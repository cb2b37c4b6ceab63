// Restore latency of the running CantorCS (plug -> the driver receives the
// saved values), against a bare GetProperty round trip to the same emulator,
// and the idle service's wake-ups.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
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

bool Restored(std::uint64_t id) {
    for (const auto &line : Emulator().Calls(id, "call"))
        if (line.find(" selector=1002 ") != std::string::npos) return true;
    return false;
}

void BM_PlugToRestore(benchmark::State &state) {
    auto &emulator = Emulator();
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, {"CANTOR_FOLDER_ROOT=" + emulator.Folder() + "/settings"});
    for (auto _ : state) {
        auto id = emulator.Plug();
        while (!Restored(id)) {
        }
        state.PauseTiming();
        emulator.Unplug(id);
        state.ResumeTiming();
    }
    // Idle: no Cantor attached, the service blocked in its run loop.
    auto before = service.ContextSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["idle_wakeups_per_s"] = static_cast<double>(service.ContextSwitches() - before);
    service.Interrupt();
    service.WaitForExit();
}
BENCHMARK(BM_PlugToRestore)->Unit(benchmark::kMicrosecond)->Iterations(300);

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
