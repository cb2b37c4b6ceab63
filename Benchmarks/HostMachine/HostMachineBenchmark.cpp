// Plug to restore on the host machine over simulated hardware: from the
// Cantor's bind event (its card already bound) until the third value is in
// the card's controls, with the real CantorCS; against what a person does
// today, a udev rule that runs an ALSA command-line tool per plug: three
// `amixer -D CARD cset` runs, timed in the same run. Median of 20 each.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "EmulatorFixture.h"
#include "ProgramRun.h"
#include "ServiceProcess.h"
#include "TestCardFolder.h"
#include "UmockdevPreload.h"
#include "UsbTestbed.h"

namespace {

using Clock = std::chrono::steady_clock;
using TestCard::TestCardFolder;

// One set-up shared by both benchmarks: the simulated USB tree, the card folder, the emulator in
// host mode and the running CantorCS. It carries over from one repetition to the next, so each
// plug must leave no device behind.
struct Stage {
    TestSupport::UsbTestbed testbed;
    TestCardFolder cards;
    std::unique_ptr<CantorTest::EmulatorFixture> machine;
    std::unique_ptr<CantorTest::ServiceProcess> service;
    std::string settings;
    int port = 1;

    Stage() {
        std::filesystem::create_directories(testbed.Root() + "/sys/module/snd_usb_audio");
        machine = std::make_unique<CantorTest::EmulatorFixture>(std::vector<std::string>{
            "--machine", "host", "--card-name", TestCardFolder::kNameTemplate, "--proc-root", cards.Path(), "--device-table",
            CANTOR_DEVICE_TABLE});
        settings = machine->Folder() + "/settings";
        // Written before the service starts and below the same folder root it is given, so the
        // values are there for the first plug.
        for (auto [key, value] : {std::pair{"Input Gain", "20"}, {"Output Volume", "-160"}, {"Monitor Mix", "-320"}})
            TestSupport::RunProgram({CANTOR_DEFAULTS, "write", key, "-int", value}, {{"CANTOR_FOLDER_ROOT", settings}});
        service = std::make_unique<CantorTest::ServiceProcess>(
            machine->Folder(), CantorTest::CantorCSPath(), std::vector<std::string>{},
            std::vector<std::string>{"CANTOR_FOLDER_ROOT=" + settings, "LD_PRELOAD="});
    }
    // True only once all three controls hold their values, whatever order they arrive in. The two
    // volumes fit 256 + setting / 4: -160 gives 256 - 40 = 216, and -320 gives 256 - 80 = 176. The
    // gain of 20 stays as it is.
    bool Restored() {
        return TestCard::ControlValue(cards.CardPath(0), "Mic Capture Volume") == 20 &&
               TestCard::ControlValue(cards.CardPath(0), "Speaker Playback Volume") == 216 &&
               TestCard::ControlValue(cards.CardPath(0), "Mic Playback Volume") == 176;
    }
};

// Built on first use, hence after main has dealt with the preload, and kept until the process
// ends.
Stage &TheStage() {
    static Stage *stage = new Stage();
    return *stage;
}

void PlugToRestore(benchmark::State &state) {
    auto &stage = TheStage();
    for (auto _ : state) {
        state.PauseTiming();
        // Values left by the previous repetition would satisfy Restored() at once, so the card is
        // created again before each plug.
        TestCard::CreateCard(stage.cards.CardPath(0), TestCardFolder::CantorControls());
        TestSupport::TestUsbDevice device;
        // Each plug gets a port of its own: the first is sysname 1-1 with devnum 11, the next 1-2
        // with devnum 12.
        device.devpath = std::to_string(stage.port);
        device.sysname = "1-" + device.devpath;
        device.devnum = std::to_string(10 + stage.port);
        ++stage.port;
        // Added unbound, so that the bind is a separate event that falls inside the timed part.
        device.bound = false;
        auto path = stage.testbed.AddUsbDevice(device);
        stage.testbed.AddCard(path, 0);
        auto start = Clock::now();
        stage.testbed.Bind(path);
        // Polling adds about 50 µs or a little more to the result; after 20 s the wait gives up
        // and the run is marked as failed.
        auto until = start + std::chrono::seconds(20);
        while (!stage.Restored() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!stage.Restored()) state.SkipWithError("the values never reached the card");
        state.SetIterationTime(elapsed);
        stage.testbed.Remove(path);
        // The next plug must not start while the emulator still lists this device.
        CantorTest::EmulatorFixture::WaitFor([&] { return stage.machine->Control({"devices"}).out.empty(); },
                                             std::chrono::seconds(20));
        state.ResumeTiming();
    }
}

// Sets the raw values that Restored() expects, so both benchmarks end in the same card state. The
// time includes starting a process for each control.
void ThreeAmixerRuns(benchmark::State &state) {
    auto &stage = TheStage();
    TestCard::CreateCard(stage.cards.CardPath(0), TestCardFolder::CantorControls());
    for (auto _ : state) {
        auto start = Clock::now();
        for (auto [control, value] : {std::pair{"Mic Capture Volume", "20"}, {"Speaker Playback Volume", "216"},
                                      {"Mic Playback Volume", "176"}})
            TestSupport::RunProgram({"/usr/bin/amixer", "-q", "-D", TestCardFolder::CardName(0), "cset",
                                     std::string("name=") + control, value},
                                    {{"LD_PRELOAD", ""}});
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// With one iteration per repetition every plug is a sample of its own; more iterations would be
// averaged before the median is taken.
BENCHMARK(PlugToRestore)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(ThreeAmixerRuns)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    // Comes first because Initialize takes its own flags out of argv, and the restart needs them
    // all.
    TestSupport::RestartUnderUmockdevPreload(argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
