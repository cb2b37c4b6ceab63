// Loading and saving the mixer settings against the bare cost of touching the
// same file: three plain read-and-write cycles of its bytes, without parsing,
// locking or folder creation. Run on a private settings folder.
#include "CFPreferences_SharedAppValuePrivate.h"
#include "VeltoUsbCantorPreferences.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::string gPath;

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// A settings file as the pane leaves it, below a private folder root.
class SettingsFolder {
public:
    SettingsFolder() {
        char pattern[] = "/tmp/cantor-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        fRoot = pattern;
        setenv("CANTOR_FOLDER_ROOT", fRoot.c_str(), 1);
        NSRef<VeltoUsbCantorPreferences> prefs(NSAlloc<VeltoUsbCantorPreferences>()->init());
        if (!prefs->LoadPreferences()) abort();
        gPath = fRoot + "/var/lib/cantor/Shared/.config/" kPrefAppName ".plist";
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

// Part of every call: finding where the file is (three folder lookups).
void BM_DeriveLocation(benchmark::State &state) {
    for (auto _ : state) {
        CFURLRef url = CFPreferences_CopySharedCFURLRef(CFSTR(kPrefAppName));
        if (url == nullptr) abort();
        CFRelease(url);
    }
}

BENCHMARK(BM_BareReadWriteCycles);
BENCHMARK(BM_LoadPreferences);
BENCHMARK(BM_SavePreferences);
BENCHMARK(BM_DeriveLocation);

// Prints the usual table, then each operation against the baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) fTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto baseline = fTimes.find("BM_BareReadWriteCycles");
        if (baseline == fTimes.end() || baseline->second <= 0) return;
        for (const char *name : {"BM_LoadPreferences", "BM_SavePreferences"}) {
            auto found = fTimes.find(name);
            if (found != fTimes.end()) printf("%s: %.2fx the bare baseline\n", name, found->second / baseline->second);
        }
    }

private:
    std::map<std::string, double> fTimes;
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
