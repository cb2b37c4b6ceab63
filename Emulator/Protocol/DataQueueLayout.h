// The shared data queue a user-client connection maps (memory type 0),
// laid out as the platform's data queue, all fields little-endian 32-bit:
//
//   offset 0  queueSize  bytes of the entry area (mapping size - 12)
//   offset 4  head       offset in the entry area of the oldest entry (the
//                        consumer, i.e. the client, advances it)
//   offset 8  tail       offset where the next entry goes (the producer,
//                        i.e. the emulator, advances it)
//   offset 12 entries    each entry: u32 size, then `size` data bytes, padded
//                        to a multiple of 4; head == tail means empty.
//
// An entry that does not fit between tail and the end of the area goes to
// offset 0 (when the space before head allows it); if at least 4 bytes are
// left at the old tail, the entry's size is also written there, so a
// consumer that reads a size whose entry would cross the end knows that the
// entry sits at offset 0. The producer never lets tail catch up with head.
// head and tail are read with acquire and written with release ordering.
//
// Both sides use these functions; they check every offset against the
// mapping, so a corrupted queue answers kCorrupt instead of reading outside.
#pragma once
#include <cstddef>
#include <cstdint>

namespace CantorEmulator::DataQueue {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kEntryHeaderSize = 4;

enum class Status {
    kOk,
    kEmpty,     // nothing queued (IODataQueueDequeue: kIOReturnUnderrun)
    kTooSmall,  // the entry is larger than the capacity offered; it stays queued and
                // *size holds its length (IODataQueueDequeue: kIOReturnNoSpace)
    kNoRoom,    // enqueue: not enough free space (the entry is not queued)
    kCorrupt,   // header values outside the mapping
};

// Sets queueSize = mappingSize - kHeaderSize and empties the queue. False
// when the mapping is smaller than the header.
bool Initialize(void *memory, std::size_t mappingSize);

// Appends one entry of `size` bytes (emulator side).
Status Enqueue(void *memory, std::size_t mappingSize, const void *data, std::uint32_t size);

// Removes the oldest entry (client side). *size holds the capacity of `out`
// on entry and the entry's length on return (also for kTooSmall). A null
// `out` drops the entry whatever its length.
Status Dequeue(void *memory, std::size_t mappingSize, void *out, std::uint32_t *size);

// Looks at the oldest entry without removing it: its length, or kEmpty.
Status Peek(const void *memory, std::size_t mappingSize, std::uint32_t *size);

}  // namespace CantorEmulator::DataQueue
