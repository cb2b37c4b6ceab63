/*
 * Makes chosen allocations fail on demand: a gate function counts down a shared skip and then a
 * shared number of failures, with one mutex guarding both.
 */
#include "MemoryFaults.h"

#include <Carbon/MacMemoryGate.h>

#include <mutex>

namespace Platform {

namespace {
std::mutex gMutex;
unsigned long gSkip = 0;
unsigned long gCount = 0;
OSErr gError = memFullErr;

OSErr NextRequest() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gCount == 0) return noErr;
    // With skip 1 and count 1 the first request passes, the second fails and later ones pass.
    if (gSkip > 0) {
        --gSkip;
        return noErr;
    }
    --gCount;
    return gError;
}
}  // namespace

void MemoryFailAllocations(unsigned long skip, unsigned long count, OSErr error) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gSkip = skip;
        gCount = count;
        gError = error;
    }
    _MemorySetAllocationGate(count ? NextRequest : nullptr);
}

void MemoryClearFailures() { MemoryFailAllocations(0, 0, memFullErr); }

long MemoryLiveHandleCount() { return _MemoryLiveHandleCount(); }

}  // namespace Platform
