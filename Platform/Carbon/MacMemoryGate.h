// Platform-internal: what a test library needs to fail the Memory Manager's
// allocations and to count its blocks (Tests/Support/MemoryFaults.h).
#pragma once
#include <Carbon/MacMemory.h>

CF_EXTERN_C_BEGIN

// Asked before each allocation request (a new block or a growing resize);
// an answer other than noErr fails the request with that error.
typedef OSErr (*MemoryAllocationGate)(void);
// Installs the gate (null removes it); safe from any thread.
void _MemorySetAllocationGate(MemoryAllocationGate gate);
// Blocks allocated and not yet disposed.
long _MemoryLiveHandleCount(void);

CF_EXTERN_C_END
