// The allocator of relocatable blocks for the library's arrays.
#pragma once
#include <Carbon/MacMemory.h>

namespace VT {

typedef Handle (*HandleAllocator)(long size, bool clear);

// Never answers null: a failed allocation throws MemError as a `long`.
Handle NewHandleInDefaultHeap(long size, bool clear);
// The allocator for a new block like the given one.
HandleAllocator DeduceHandleAllocator(Handle block);

}  // namespace VT
