/*
 * Keeps relocatable blocks, each a malloc'ed record beside separately malloc'ed bytes. A Handle is
 * the address of the record's first field, so it stays the same while a resize swaps the bytes
 * behind it. New blocks come from Allocate; SetHandleSize and Munger both change length through
 * Resize, which obeys the lock bit. The calls that work on a handle leave their result in a
 * per-thread error, which MemError reads without clearing, so it must be read before the next
 * call.
 */
#include <Carbon/MacMemory.h>
#include <Carbon/MacMemoryGate.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The master pointer comes first, so a Handle (the master pointer's address)
// is also the address of its block record.
struct Block {
    Ptr master;
    Size size;
    // Bytes really available at master, never less than size. Shrinking a locked block lowers size
    // alone, which leaves room to grow back.
    Size capacity;
    SInt8 state;
};

thread_local OSErr sMemError = noErr;
std::atomic<long> sLiveHandles{0};

std::atomic<MemoryAllocationGate> sGate{nullptr};

Block *BlockOf(Handle h) { return reinterpret_cast<Block *>(h); }

// One allocation request; answers the gate's error, or noErr.
OSErr GateError() {
    // Read once, so a gate removed by another thread between the test and the call is not called
    // as null.
    MemoryAllocationGate gate = sGate.load();
    return gate ? gate() : OSErr{noErr};
}

Handle Allocate(Size byteCount, bool clear) {
    if (byteCount < 0) {
        sMemError = paramErr;
        return nullptr;
    }
    if (OSErr injected = GateError()) {
        sMemError = injected;
        return nullptr;
    }
    Block *block = static_cast<Block *>(std::malloc(sizeof(Block)));
    // A zero-length block still gets one byte, because malloc(0) may answer null and would look
    // like a failure.
    Ptr bytes = static_cast<Ptr>(clear ? std::calloc(1, byteCount ? byteCount : 1) : std::malloc(byteCount ? byteCount : 1));
    if (!block || !bytes) {
        std::free(block);
        std::free(bytes);
        sMemError = memFullErr;
        return nullptr;
    }
    block->master = bytes;
    block->size = byteCount;
    block->capacity = byteCount;
    block->state = 0;
    ++sLiveHandles;
    sMemError = noErr;
    return &block->master;
}

// Resizes the block; an unlocked block always moves, a locked one stays.
bool Resize(Block *block, Size newSize) {
    if (newSize < 0) {
        sMemError = paramErr;
        return false;
    }
    const bool locked = (block->state & kHandleLockedMask) != 0;
    // Only growth asks the gate, even when a locked block already has the room.
    if (newSize > block->size) {
        if (OSErr injected = GateError()) {
            sMemError = injected;
            return false;
        }
    }
    if (locked) {
        // A locked block of 10 bytes cut to 4 can grow back to 10, but 11 gives memFullErr.
        if (newSize > block->capacity) {
            sMemError = memFullErr;
            return false;
        }
        block->size = newSize;
        sMemError = noErr;
        return true;
    }
    Ptr moved = static_cast<Ptr>(std::malloc(newSize ? newSize : 1));
    if (!moved && newSize <= block->size) {
        // A shrink never fails: it keeps its storage when no new one is had
        // (Munger has already moved the tail down by then).
        block->size = newSize;
        sMemError = noErr;
        return true;
    }
    if (!moved) {
        sMemError = memFullErr;
        return false;
    }
    std::memcpy(moved, block->master, static_cast<size_t>(newSize < block->size ? newSize : block->size));
    std::free(block->master);
    // Handles held by callers stay valid because only the master pointer changes; pointers to the
    // old bytes do not.
    block->master = moved;
    block->size = newSize;
    block->capacity = newSize;
    sMemError = noErr;
    return true;
}

}  // namespace

Handle NewHandle(Size byteCount) { return Allocate(byteCount, false); }

Handle NewHandleClear(Size byteCount) { return Allocate(byteCount, true); }

void DisposeHandle(Handle h) {
    if (!h) {
        sMemError = nilHandleErr;
        return;
    }
    Block *block = BlockOf(h);
    std::free(block->master);
    std::free(block);
    --sLiveHandles;
    sMemError = noErr;
}

Size GetHandleSize(Handle h) {
    if (!h) {
        sMemError = nilHandleErr;
        return 0;
    }
    sMemError = noErr;
    return BlockOf(h)->size;
}

void SetHandleSize(Handle h, Size newSize) {
    if (!h) {
        sMemError = nilHandleErr;
        return;
    }
    Resize(BlockOf(h), newSize);
}

void HLock(Handle h) {
    if (!h) {
        sMemError = nilHandleErr;
        return;
    }
    // The lock is bit 7, the sign bit of SInt8, so a state with only the lock set reads as -128.
    BlockOf(h)->state = static_cast<SInt8>(BlockOf(h)->state | kHandleLockedMask);
    sMemError = noErr;
}

void HUnlock(Handle h) {
    if (!h) {
        sMemError = nilHandleErr;
        return;
    }
    BlockOf(h)->state = static_cast<SInt8>(BlockOf(h)->state & ~kHandleLockedMask);
    sMemError = noErr;
}

SInt8 HGetState(Handle h) {
    if (!h) {
        sMemError = nilHandleErr;
        return 0;
    }
    sMemError = noErr;
    return BlockOf(h)->state;
}

void HSetState(Handle h, SInt8 flags) {
    if (!h) {
        sMemError = nilHandleErr;
        return;
    }
    // Replaces the whole state, lock bit included, so a value saved from HGetState brings back the
    // earlier lock.
    BlockOf(h)->state = flags;
    sMemError = noErr;
}

OSErr MemError(void) { return sMemError; }

long Munger(Handle h, long offset, const void *ptr1, long len1, const void *ptr2, long len2) {
    if (!h) {
        sMemError = nilHandleErr;
        return -1;
    }
    Block *block = BlockOf(h);
    // An offset equal to the size is allowed, which lets a replacement append. A refusal here
    // answers -1 but leaves MemError at noErr.
    if (offset < 0 || offset > block->size || len2 < 0) {
        sMemError = noErr;
        return -1;
    }
    long target = offset;
    long targetLength;
    if (ptr1) {
        // An empty search string matches at once at offset, so the call becomes an insertion
        // there.
        targetLength = len1 < 0 ? 0 : len1;
        long found = -1;
        for (long at = offset; at + targetLength <= block->size; ++at) {
            if (std::memcmp(block->master + at, ptr1, static_cast<size_t>(targetLength)) == 0) {
                found = at;
                break;
            }
        }
        if (found < 0) {
            sMemError = noErr;
            return -1;
        }
        target = found;
    } else {
        targetLength = (len1 < 0 || offset + len1 > block->size) ? block->size - offset : len1;
    }
    if (!ptr2) {
        sMemError = noErr;
        return target;
    }

    const Size oldSize = block->size;
    // Replacing "cd" in "abcdef" with 3 bytes gives target 2, tail 2 and newSize 7; "ef" moves
    // from 4 to 5 and the answer is 5.
    const Size tail = oldSize - (target + targetLength);
    const Size newSize = oldSize - targetLength + len2;
    // Growing needs the new room before the tail can move up. Otherwise the tail moves down first,
    // because Resize carries over only the first newSize bytes.
    if (newSize > oldSize) {
        if (!Resize(block, newSize)) return -1;
        std::memmove(block->master + target + len2, block->master + target + targetLength, static_cast<size_t>(tail));
    } else {
        std::memmove(block->master + target + len2, block->master + target + targetLength, static_cast<size_t>(tail));
        if (!Resize(block, newSize)) return -1;
    }
    if (len2 > 0) std::memcpy(block->master + target, ptr2, static_cast<size_t>(len2));
    sMemError = noErr;
    return target + len2;
}

void _MemorySetAllocationGate(MemoryAllocationGate gate) { sGate.store(gate); }

long _MemoryLiveHandleCount(void) { return sLiveHandles.load(); }
