// Loading and saving the mixer settings against the bare cost of touching the
// same file: three plain read-and-write cycles of its bytes, without parsing,
// locking or folder creation; and, for the save, the same cycles with the
// syncs a save makes (the bytes written and synced twice: once where the save
// puts its double-write record, once in the file). Two floors beside them:
// three locked reads (what a load cannot do without; a load reads once since
// its three values come from one read) and three locked read-modify-writes of
// the bytes (a save, without parsing, the double write and the syncs). Run on
// a private settings folder below $CANTOR_BENCH_TMPDIR (default /tmp): on a
// tmpfs such as /dev/shm the syncs cost nothing, which gives the save's time
// without them.
#include "CFPreferences_SharedFileAccess.h"
#include "VeltoUsbCantorPreferences.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

std::string gPath;
std::string gScratchPath;

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// A settings file as the pane leaves it, below a private folder root.
class SettingsFolder {
public:
    SettingsFolder() {
        const char *folder = getenv("CANTOR_BENCH_TMPDIR");
        std::string pattern = std::string(folder != nullptr && folder[0] == '/' ? folder : "/tmp") + "/cantor-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) abort();
        fRoot = pattern;
        setenv("CANTOR_FOLDER_ROOT", fRoot.c_str(), 1);
        NSRef<VeltoUsbCantorPreferences> prefs(NSAlloc<VeltoUsbCantorPreferences>()->init());
        if (!prefs->LoadPreferences()) abort();
        gPath = fRoot + "/var/lib/cantor/Shared/.config/" kPrefAppName ".plist";
        gScratchPath = fRoot + "/scratch";
        if (access(gPath.c_str(), R_OK | W_OK) != 0) abort();
    }
    ~SettingsFolder() { nftw(fRoot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

private:
    std::string fRoot;
};

void BM_BareReadWriteCycles(benchmark::State &state) {
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        for (int cycle = 0; cycle < 3; cycle++) {
            int fd = open(gPath.c_str(), O_RDWR | O_CLOEXEC);
            ssize_t length = read(fd, buffer.data(), buffer.size());
            if (length <= 0 || pwrite(fd, buffer.data(), (size_t)length, 0) != length) abort();
            close(fd);
        }
    }
}

// The bare cycles with the save's syncs: per value, the bytes written and
// synced once beside the file and once in it.
void BareSyncedWriteCycles(int scratch, std::vector<char> &buffer) {
    for (int cycle = 0; cycle < 3; cycle++) {
        int fd = open(gPath.c_str(), O_RDWR | O_CLOEXEC);
        ssize_t length = read(fd, buffer.data(), buffer.size());
        if (length <= 0 || pwrite(scratch, buffer.data(), (size_t)length, 0) != length || fdatasync(scratch) != 0) abort();
        if (pwrite(fd, buffer.data(), (size_t)length, 0) != length || fdatasync(fd) != 0) abort();
        close(fd);
    }
}

int OpenScratch() {
    int scratch = open(gScratchPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (scratch < 0) abort();
    return scratch;
}

void BM_BareSyncedWriteCycles(benchmark::State &state) {
    std::vector<char> buffer(64 * 1024);
    int scratch = OpenScratch();
    for (auto _ : state) BareSyncedWriteCycles(scratch, buffer);
    close(scratch);
}

// The save and its synced baseline in turn, each timed on its own: the cost
// of a sync on a shared disk drifts by several times within seconds, and
// taking both at once keeps the ratio clear of that drift. Reports both
// means and their ratio.
void BM_SaveAgainstTheSyncedBaseline(benchmark::State &state) {
    NSRef<VeltoUsbCantorPreferences> prefs(NSAlloc<VeltoUsbCantorPreferences>()->init());
    std::vector<char> buffer(64 * 1024);
    int scratch = OpenScratch();
    std::chrono::duration<double, std::micro> save{0}, baseline{0};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        BareSyncedWriteCycles(scratch, buffer);
        auto between = std::chrono::steady_clock::now();
        if (!prefs->SavePreferences()) abort();
        auto end = std::chrono::steady_clock::now();
        baseline += between - start;
        save += end - between;
    }
    close(scratch);
    const double count = (double)state.iterations();
    state.counters["save_us"] = save.count() / count;
    state.counters["baseline_us"] = baseline.count() / count;
    state.counters["ratio"] = baseline.count() > 0 ? save.count() / baseline.count() : 0;
}

void BM_LockedReads(benchmark::State &state) {
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        for (int cycle = 0; cycle < 3; cycle++) {
            int fd = open(gPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_SH) != 0 || read(fd, buffer.data(), buffer.size()) <= 0) abort();
            close(fd);
        }
    }
}

void BM_LockedReadModifyWrites(benchmark::State &state) {
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        for (int cycle = 0; cycle < 3; cycle++) {
            int fd = open(gPath.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) abort();
            ssize_t length = read(fd, buffer.data(), buffer.size());
            if (length <= 0 || pwrite(fd, buffer.data(), (size_t)length, 0) != length) abort();
            close(fd);
        }
    }
}

void BM_LoadPreferences(benchmark::State &state) {
    NSRef<VeltoUsbCantorPreferences> prefs(NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true));
    for (auto _ : state) {
        if (!prefs->LoadPreferences()) abort();
    }
}

void BM_SavePreferences(benchmark::State &state) {
    NSRef<VeltoUsbCantorPreferences> prefs(NSAlloc<VeltoUsbCantorPreferences>()->init());
    for (auto _ : state) {
        if (!prefs->SavePreferences()) abort();
    }
}

// A slider move: one value changes, the other two are saved as they were.
void BM_SavePreferencesChangingOneValue(benchmark::State &state) {
    NSRef<VeltoUsbCantorPreferences> prefs(NSAlloc<VeltoUsbCantorPreferences>()->init());
    SInt32 mix = -656;
    for (auto _ : state) {
        mix = mix == -656 ? -640 : -656;
        prefs->SetVolume(nullptr, 2, mix);
        if (!prefs->SavePreferences()) abort();
    }
}

// Part of every call: finding where the file is (the folder lookups).
void BM_DeriveLocation(benchmark::State &state) {
    for (auto _ : state) {
        CFURLRef url = CFPreferences_CopySharedCFURLRef(CFSTR(kPrefAppName));
        if (url == nullptr) abort();
        CFRelease(url);
    }
}

BENCHMARK(BM_BareReadWriteCycles);
BENCHMARK(BM_BareSyncedWriteCycles);
BENCHMARK(BM_SaveAgainstTheSyncedBaseline);
BENCHMARK(BM_LockedReads);
BENCHMARK(BM_LockedReadModifyWrites);
BENCHMARK(BM_LoadPreferences);
BENCHMARK(BM_SavePreferences);
BENCHMARK(BM_SavePreferencesChangingOneValue);
BENCHMARK(BM_DeriveLocation);

// Prints the usual table, then each operation against the baseline and the floors.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions, the ratios compare medians (a stray slow repetition moves them least).
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            fTimes[run.run_name.str()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        Ratio("BM_LoadPreferences", "BM_BareReadWriteCycles", "the bare baseline");
        Ratio("BM_SavePreferences", "BM_BareSyncedWriteCycles", "the bare baseline with the same syncs");
        Ratio("BM_SavePreferences", "BM_BareReadWriteCycles", "the bare baseline without syncs");
        Ratio("BM_LoadPreferences", "BM_LockedReads", "three locked reads");
        Ratio("BM_SavePreferences", "BM_LockedReadModifyWrites", "three locked read-modify-writes");
        Ratio("BM_SavePreferencesChangingOneValue", "BM_BareSyncedWriteCycles", "the bare baseline with the same syncs");
        Ratio("BM_SavePreferencesChangingOneValue", "BM_LockedReadModifyWrites", "three locked read-modify-writes");
    }

private:
    void Ratio(const char *name, const char *against, const char *what) {
        auto found = fTimes.find(name);
        auto base = fTimes.find(against);
        if (found == fTimes.end() || base == fTimes.end() || base->second.first <= 0 || base->second.second <= 0) return;
        // CPU time beside wall time: on a busy machine the wall clock also counts waiting for a core.
        printf("%s: %.2fx %s (CPU time: %.2fx)\n", name, found->second.first / base->second.first, what,
               found->second.second / base->second.second);
    }
    std::map<std::string, std::pair<double, double>> fTimes;
};

}  // namespace

int main(int argc, char **argv) {
    SettingsFolder folder;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
