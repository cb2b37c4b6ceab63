/*
 * Implements a ring of length-prefixed entries in memory shared by one producer and one consumer,
 * without locks. Initialize must run first; after that Enqueue stores only tail, and Dequeue
 * stores only head, so each side owns one offset. Dequeue and Peek both find the oldest entry
 * through Locate. Entry bytes are written before tail is released and copied out before head is
 * released, which is what keeps the two sides off each other's bytes.
 */
#include "DataQueueLayout.h"

#include <atomic>
#include <cstring>

namespace CantorEmulator::DataQueue {
namespace {

struct View {
    std::uint8_t *base;
    std::uint32_t queueSize;
};

std::uint32_t *Field(void *memory, int index) { return static_cast<std::uint32_t *>(memory) + index; }

std::uint32_t Load(void *memory, int index, std::memory_order order) {
    return std::atomic_ref<std::uint32_t>(*Field(memory, index)).load(order);
}

void Store(void *memory, int index, std::uint32_t value, std::memory_order order) {
    std::atomic_ref<std::uint32_t>(*Field(memory, index)).store(value, order);
}

// Rounds up to a multiple of 4: 5 gives 8, 72 stays 72. Sizes above 0xFFFFFFFC would wrap to 0, so
// callers bound the size first.
std::uint32_t Padded(std::uint32_t size) { return (size + 3u) & ~3u; }

// The queueSize word lies in shared memory, so it is accepted only when it equals the size derived
// from the caller's own mapping.
bool Check(void *memory, std::size_t mappingSize, View &view) {
    if (!memory || mappingSize < kHeaderSize || mappingSize - kHeaderSize > 0xFFFFFFF0u) return false;
    view.queueSize = Load(memory, 0, std::memory_order_relaxed);
    view.base = static_cast<std::uint8_t *>(memory) + kHeaderSize;
    return view.queueSize == mappingSize - kHeaderSize;
}

// Copies bytewise because head is checked for range but not for alignment.
std::uint32_t ReadU32(const std::uint8_t *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Finds the oldest entry: its offset and length.
Status Locate(void *memory, std::size_t mappingSize, std::uint32_t &offset, std::uint32_t &length,
              std::uint32_t &head) {
    View view{};
    if (!Check(memory, mappingSize, view)) return Status::kCorrupt;
    // Acquire pairs with the release store in Enqueue, so the entry's bytes are visible once its
    // tail is.
    std::uint32_t tail = Load(memory, 2, std::memory_order_acquire);
    head = Load(memory, 1, std::memory_order_relaxed);
    if (head > view.queueSize || tail > view.queueSize) return Status::kCorrupt;
    if (head == tail) return Status::kEmpty;
    offset = head;
    if (view.queueSize - head < kEntryHeaderSize) {
        offset = 0;
    } else {
        std::uint64_t size = ReadU32(view.base + head);
        if (head + kEntryHeaderSize + Padded(static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFF0u))) >
                view.queueSize ||
            size > 0xFFFFFFF0u)
            offset = 0;
    }
    // Reached with offset 0 when the area is under 4 bytes; without this the read below would
    // leave the area and the subtraction after it would wrap.
    if (view.queueSize < kEntryHeaderSize) return Status::kCorrupt;
    length = ReadU32(view.base + offset);
    if (length > view.queueSize - kEntryHeaderSize ||
        offset + kEntryHeaderSize + static_cast<std::uint64_t>(length) > view.queueSize)
        return Status::kCorrupt;
    return Status::kOk;
}

}  // namespace

bool Initialize(void *memory, std::size_t mappingSize) {
    if (!memory || mappingSize < kHeaderSize || mappingSize - kHeaderSize > 0xFFFFFFF0u) return false;
    std::memset(memory, 0, kHeaderSize);
    Store(memory, 0, static_cast<std::uint32_t>(mappingSize - kHeaderSize), std::memory_order_relaxed);
    Store(memory, 1, 0, std::memory_order_relaxed);
    Store(memory, 2, 0, std::memory_order_release);
    return true;
}

Status Enqueue(void *memory, std::size_t mappingSize, const void *data, std::uint32_t size) {
    View view{};
    if (!Check(memory, mappingSize, view)) return Status::kCorrupt;
    std::uint32_t head = Load(memory, 1, std::memory_order_acquire);
    std::uint32_t tail = Load(memory, 2, std::memory_order_relaxed);
    if (head > view.queueSize || tail > view.queueSize) return Status::kCorrupt;
    // Keeps Padded from wrapping, since queueSize is at most 0xFFFFFFF0.
    if (size > view.queueSize) return Status::kNoRoom;
    std::uint64_t entrySize = kEntryHeaderSize + static_cast<std::uint64_t>(Padded(size));
    std::uint32_t at = 0;
    if (tail >= head) {
        // With a 100-byte area, head 40 and tail 92, a 12-byte record needs 16 but 8 are left: 12
        // is written at 92, the entry goes to 0 and tail becomes 16. Locate later reads 12 at 92,
        // sees 108 > 100 and turns to offset 0.
        if (view.queueSize - tail >= entrySize) {
            at = tail;
        } else if (head > entrySize) {
            at = 0;
            if (view.queueSize - tail >= kEntryHeaderSize) std::memcpy(view.base + tail, &size, 4);
        } else {
            return Status::kNoRoom;
        }
    } else {
        // Strictly greater, because an exact fit would make tail equal head, which reads as empty.
        if (head - tail > entrySize)
            at = tail;
        else
            return Status::kNoRoom;
    }
    std::memcpy(view.base + at, &size, 4);
    if (size) std::memcpy(view.base + at + kEntryHeaderSize, data, size);
    Store(memory, 2, static_cast<std::uint32_t>(at + entrySize), std::memory_order_release);
    return Status::kOk;
}

Status Dequeue(void *memory, std::size_t mappingSize, void *out, std::uint32_t *size) {
    std::uint32_t offset = 0, length = 0, head = 0;
    Status status = Locate(memory, mappingSize, offset, length, head);
    if (status != Status::kOk) return status;
    if (out) {
        if (!size) return Status::kTooSmall;
        // Returns before head moves, so the caller can retry with a larger buffer.
        if (length > *size) {
            *size = length;
            return Status::kTooSmall;
        }
        std::memcpy(out, static_cast<std::uint8_t *>(memory) + kHeaderSize + offset + kEntryHeaderSize, length);
    }
    if (size) *size = length;
    std::uint64_t next = offset + kEntryHeaderSize + static_cast<std::uint64_t>(Padded(length));
    View view{};
    Check(memory, mappingSize, view);
    if (next > view.queueSize) next = view.queueSize;
    // Released after the copy, since the producer may overwrite the entry as soon as it sees the
    // new head.
    Store(memory, 1, static_cast<std::uint32_t>(next), std::memory_order_release);
    return Status::kOk;
}

Status Peek(const void *memory, std::size_t mappingSize, std::uint32_t *size) {
    std::uint32_t offset = 0, length = 0, head = 0;
    // The cast is sound because Locate only loads from the memory.
    Status status = Locate(const_cast<void *>(memory), mappingSize, offset, length, head);
    if (status == Status::kOk && size) *size = length;
    return status;
}

}  // namespace CantorEmulator::DataQueue
