// The property-list readers on the hostile files of their tests: time per
// byte of file, and the peak of memory held while reading per byte of file
// (counted through operator new, which every object of the readers goes
// through). And dictionary lookups against the number of keys.
#include "HostilePropertyLists.h"

#include <CoreFoundation/CoreFoundation.h>
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

namespace {
// Bytes now held through operator new, and the highest that count has been since ReadFile last
// reset it.
std::atomic<size_t> gLive{0}, gPeak{0};

void *Allocate(size_t n) {
    // A request for zero bytes must still yield a non-null pointer, which malloc(0) need not give.
    void *p = malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    // Counts the block's usable size, not n, because Free has only the pointer and must subtract
    // the same amount. fetch_add returns the old total, so the size is added once more.
    size_t live = gLive.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    size_t peak = gPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this thread has stored its total or
    // another has stored one at least as high.
    while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}
void Free(void *p) noexcept {
    if (p == nullptr) return;
    // The size has to be read while the block is still allocated.
    gLive.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    free(p);
}
}  // namespace

void *operator new(size_t n) { return Allocate(n); }
void *operator new[](size_t n) { return Allocate(n); }
void operator delete(void *p) noexcept { Free(p); }
void operator delete[](void *p) noexcept { Free(p); }
void operator delete(void *p, size_t) noexcept { Free(p); }
void operator delete[](void *p, size_t) noexcept { Free(p); }

namespace {

void ReadFile(benchmark::State &state, const hostile::File *file, CFOptionFlags mode) {
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(file->bytes.data()), static_cast<CFIndex>(file->bytes.size()));
    size_t peak = 0;
    bool read = false;
    for (auto _ : state) {
        // Whatever is already live, the input data included, is subtracted, so the peak covers
        // only what the read adds: its temporaries and the resulting list.
        const size_t before = gLive.load();
        gPeak.store(before);
        CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, mode, nullptr, nullptr);
        peak = std::max(peak, gPeak.load() - before);
        read = plist != nullptr;
        if (plist) CFRelease(plist);
    }
    CFRelease(data);
    const double bytes = static_cast<double>(file->bytes.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->bytes.size()));
    state.counters["file_KiB"] = bytes / 1024;
    state.counters["peak_per_byte"] = static_cast<double>(peak) / bytes;
    // The inverted rate is seconds per byte: 1000 bytes read in 2 µs give 2e-9, which the console
    // shows as 2n.
    state.counters["ns_per_byte"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(read ? "read" : "refused");
}

// Lookups of present keys in a dictionary of `range(0)` keys.
void DictionaryLookup(benchmark::State &state) {
    const auto count = static_cast<int>(state.range(0));
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    std::vector<CFStringRef> keys;
    for (int i = 0; i < count; ++i) {
        keys.push_back(CFStringCreateWithCString(nullptr, ("Key " + std::to_string(i)).c_str(), kCFStringEncodingUTF8));
        CFDictionarySetValue(d, keys.back(), kCFBooleanTrue);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CFDictionaryGetValue(d, keys[i]));
        // 7919 is prime and divides none of the registered counts, so every key is visited before
        // one repeats. With 10 keys the order is 0, 9, 8, 7 and so on.
        i = (i + 7919) % keys.size();
    }
    for (auto k : keys) CFRelease(k);
    CFRelease(d);
}
BENCHMARK(DictionaryLookup)->Arg(10)->Arg(1000)->Arg(60000);

// Built on first use and kept until exit, since the registered benchmarks hold pointers to its
// elements.
const std::vector<hostile::File> &Files() {
    static const std::vector<hostile::File> files = hostile::Files();
    return files;
}

// Initialising this constant runs the registration before main, so the benchmarks exist when the
// library selects which to run.
const int kRegistered = [] {
    const struct {
        const char *name;
        CFOptionFlags mode;
    } modes[] = {{"immutable", kCFPropertyListImmutable}, {"mutable", kCFPropertyListMutableContainersAndLeaves}};
    for (const auto &file : Files())
        for (const auto &m : modes)
            benchmark::RegisterBenchmark((std::string("Read/") + file.name + "/" + m.name).c_str(), ReadFile, &file, m.mode)
                ->Unit(benchmark::kMicrosecond);
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
