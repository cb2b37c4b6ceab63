// Failing the Memory Manager's allocations and counting its blocks, for
// tests (through the gate the Memory Manager asks before each allocation).
#pragma once
#include <Carbon/MacMemory.h>

namespace Platform {

// Lets `skip` more allocation requests (new blocks and growing resizes)
// succeed, then fails the next `count` of them with `error`.
void MemoryFailAllocations(unsigned long skip, unsigned long count = 1, OSErr error = memFullErr);
void MemoryClearFailures();
// Blocks allocated and not yet disposed, for leak checks.
long MemoryLiveHandleCount();

}  // namespace Platform
