// Reader side of a data queue in memory shared with the driver. The layout
// and its bounds checks are the emulator protocol's (DataQueueLayout.h), so
// both sides agree on every offset; this file maps the outcomes to results.
#include <IOKit/IODataQueueClient.h>

#include "Client/Mappings.h"
#include "DataQueueLayout.h"

namespace {

namespace DQ = CantorEmulator::DataQueue;

// The mapping's true size when the queue lies in memory this process mapped
// from a connection; otherwise what the queue's header says.
std::size_t MappingSize(IODataQueueMemory *queue) {
    std::size_t size = IOKitClient::Mappings::Shared().SizeOf(queue);
    return size ? size : DQ::kHeaderSize + queue->queueSize;
}

}  // namespace

extern "C" {

Boolean IODataQueueDataAvailable(IODataQueueMemory *dataQueue) {
    if (!dataQueue) return false;
    UInt32 size = 0;
    return DQ::Peek(dataQueue, MappingSize(dataQueue), &size) == DQ::Status::kOk;
}

IODataQueueEntry *IODataQueuePeek(IODataQueueMemory *dataQueue) {
    if (!dataQueue) return nullptr;
    UInt32 size = 0;
    if (DQ::Peek(dataQueue, MappingSize(dataQueue), &size) != DQ::Status::kOk) return nullptr;
    // Same rule as the layout's: the entry sits at head, or at 0 when it
    // would cross the end of the area.
    auto *base = reinterpret_cast<UInt8 *>(dataQueue->queue);
    UInt32 head = __atomic_load_n(const_cast<UInt32 *>(&dataQueue->head), __ATOMIC_ACQUIRE);
    if (dataQueue->queueSize - head >= DATA_QUEUE_ENTRY_HEADER_SIZE) {
        auto *entry = reinterpret_cast<IODataQueueEntry *>(base + head);
        if (head + DATA_QUEUE_ENTRY_HEADER_SIZE + ((size + 3u) & ~3u) <= dataQueue->queueSize) return entry;
    }
    return reinterpret_cast<IODataQueueEntry *>(base);
}

IOReturn IODataQueueDequeue(IODataQueueMemory *dataQueue, void *data, UInt32 *dataSize) {
    if (!dataQueue) return kIOReturnBadArgument;
    if (data && !dataSize) return kIOReturnBadArgument;
    switch (DQ::Dequeue(dataQueue, MappingSize(dataQueue), data, dataSize)) {
    case DQ::Status::kOk:
        return kIOReturnSuccess;
    case DQ::Status::kEmpty:
        return kIOReturnUnderrun;
    case DQ::Status::kTooSmall:
        return kIOReturnNoSpace;
    default:
        return kIOReturnError;
    }
}

}  // extern "C"
