// Restore latency of the running CantorCS (plug -> the driver receives the
// saved values), against a bare GetProperty round trip to the same emulator
// measured in the same run, the requests the service makes per attach, and
// the idle service's wake-ups.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// When the driver saw the attach's steps for the device, in microseconds of
// the monotonic clock (the emulator's call log times); -1 for a step not seen.
struct AttachTimes {
    long long opened = -1;    // the user-client connection opened (IOServiceOpen)
    long long restored = -1;  // selector 1002: the values received
};

AttachTimes ReadAttachTimes(std::uint64_t id) {
    auto calls = Emulator().Control({"calls", "--times", std::to_string(id)});
    std::istringstream lines(calls.out);
    AttachTimes times;
    for (std::string line; std::getline(lines, line);) {
        if (times.opened < 0 && line.find(" service-open ") != std::string::npos) times.opened = std::stoll(line.substr(2));
        if (line.find(" selector=1002 ") != std::string::npos) {
            times.restored = std::stoll(line.substr(2));
            break;
        }
    }
    return times;
}

// A field of the service's line in `cantor-emulator clients`, or -1.
long long ServiceField(const std::string &key) {
    std::istringstream lines(Emulator().Control({"clients"}).out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("name=\"CantorCS[") == std::string::npos) continue;
        auto at = line.find(" " + key + "=");
        if (at != std::string::npos) return std::stoll(line.substr(at + key.size() + 2));
    }
    return -1;
}

long long NowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// Runs `calls` on a connection of the benchmark's own to the Cantor plugged
// now (the service's stays), with a listener that ends at once: Connect::
// then waits for nothing.
template <class Calls>
void WithOwnConnection(Calls &&calls) {
    auto *preferences = NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true);
    auto *client = NSAlloc<VeltoUsbCantorUserClient>()->initWithPreferences(preferences);
    if (client->Connect("VeltoUsbCantorUserClientDevice", [](void *) -> void * { return nullptr; }) == 0) {
        calls(*client);
        client->Disconnect();
    }
    client->release();
    preferences->release();
}

double MicrosecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The mean GetProperty:: round trip, in µs, over a batch of calls.
double RoundTripMicroseconds() {
    double microseconds = 0;
    WithOwnConnection([&](VeltoUsbCantorUserClient &client) {
        constexpr int kCalls = 20;
        UInt32 value = 0;
        client.GetProperty(1005, &value);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) client.GetProperty(1005, &value);
        microseconds = MicrosecondsSince(start) / kCalls;
    });
    return microseconds;
}

// The median of single GetProperty:: round trips, each made after both
// sides have been idle longer than the emulator follows a quiet client, as
// the service is before an attach. On a virtual machine whose idle
// processors halt, waking them costs more than the call itself.
double IdleRoundTripMicroseconds() {
    auto id = Emulator().Plug();
    std::vector<double> trips;
    WithOwnConnection([&](VeltoUsbCantorUserClient &client) {
        UInt32 value = 0;
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto start = std::chrono::steady_clock::now();
            client.GetProperty(1005, &value);
            trips.push_back(MicrosecondsSince(start));
        }
    });
    Emulator().Unplug(id);
    return Quantile(trips, 0.5);
}

// Timed from just before the plug to the driver's receipt of the values, both
// on the monotonic clock; the benchmark looks for the receipt only now and
// then, so its looking does not slow the service down. Each attach is set
// against a batch of GetProperty:: round trips measured right after it, so
// that both meet the same load of the machine. Reported: the median and the
// 10th and 90th percentiles of that ratio and of the time, and the requests
// the service made per attach (median).
void BM_PlugToRestore(benchmark::State &state) {
    auto &emulator = Emulator();
    // With saved_values:1 the settings file holds values, as on an installed
    // system once the pane has saved; with 0 there is no file (each load then
    // reads twice and restores the defaults).
    const std::string settings = emulator.Folder() + "/settings-" + std::to_string(state.range(0));
    if (state.range(0) != 0) {
        setenv("CANTOR_FOLDER_ROOT", settings.c_str(), 1);
        auto *saved = NSAlloc<VeltoUsbCantorPreferences>()->init();
        saved->SetVolume(nullptr, 0, 12);
        saved->SetVolume(nullptr, 1, -80);
        saved->SetVolume(nullptr, 2, -160);
        const bool stored = saved->SavePreferences();
        saved->release();
        unsetenv("CANTOR_FOLDER_ROOT");
        if (!stored) {
            state.SkipWithError("the values could not be saved");
            return;
        }
    }
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, {"CANTOR_FOLDER_ROOT=" + settings});
    // An emulator without the clients listing (an older build) gives times only.
    const bool counted = EmulatorFixture::WaitFor([] { return ServiceField("requests") >= 0; });
    std::vector<double> times, ratios, trips, requests, toOpen, openToValues;
    for (auto _ : state) {
        const long long before = ServiceField("requests");
        const long long start = NowMicroseconds();
        auto id = emulator.Plug();
        AttachTimes attach;
        while ((attach = ReadAttachTimes(id)).restored < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const long long restored = attach.restored;
        toOpen.push_back(static_cast<double>(attach.opened - start));
        openToValues.push_back(static_cast<double>(restored - attach.opened));
        state.SetIterationTime(static_cast<double>(restored - start) / 1e6);
        // The listener's queue set-up is part of the attach: counted once it is done.
        if (counted) {
            EmulatorFixture::WaitFor([] { return ServiceField("ports") == 2; });
            requests.push_back(static_cast<double>(ServiceField("requests") - before));
        }
        const double trip = RoundTripMicroseconds();
        times.push_back(static_cast<double>(restored - start));
        trips.push_back(trip);
        ratios.push_back(static_cast<double>(restored - start) / trip);
        emulator.Unplug(id);
        // Settled: the listener has given its port back.
        if (counted) EmulatorFixture::WaitFor([] { return ServiceField("ports") == 1; });
    }
    state.counters["median_us"] = Quantile(times, 0.5);
    state.counters["p10_us"] = Quantile(times, 0.1);
    state.counters["p90_us"] = Quantile(times, 0.9);
    // Where the time goes: up to the connection's opening (notification,
    // registry look-ups), and from there to the values (Open, the listener's
    // start, loading the settings, the values call).
    state.counters["to_open_us"] = Quantile(toOpen, 0.5);
    state.counters["open_to_values_us"] = Quantile(openToValues, 0.5);
    state.counters["round_trip_us"] = Quantile(trips, 0.5);
    state.counters["median_round_trips"] = Quantile(ratios, 0.5);
    state.counters["p10_round_trips"] = Quantile(ratios, 0.1);
    state.counters["p90_round_trips"] = Quantile(ratios, 0.9);
    if (counted) state.counters["requests_per_attach"] = Quantile(requests, 0.5);
    // After the attaches, so that its pauses leave them as they were.
    state.counters["idle_round_trip_us"] = IdleRoundTripMicroseconds();
    // Idle: no Cantor attached, the service blocked in its run loop.
    auto switches = service.ContextSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["idle_wakeups_per_s"] = static_cast<double>(service.ContextSwitches() - switches);
    service.Interrupt();
    service.WaitForExit();
}
BENCHMARK(BM_PlugToRestore)->ArgName("saved_values")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseManualTime();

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
