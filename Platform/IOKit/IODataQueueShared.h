// The layout of a data queue in memory shared with the driver: a header
// (queue size, head and tail as byte offsets into the entry area) followed by
// entries, each a 32-bit size and that many bytes of data. An entry that
// does not fit before the end of the area starts again at offset 0; when at
// least its size word fits at the old tail, the size is also written there.
#pragma once
#include <MacTypes.h>

typedef struct _IODataQueueEntry {
    UInt32 size;
    UInt8 data[4];
} IODataQueueEntry;

typedef struct _IODataQueueMemory {
    UInt32 queueSize;
    volatile UInt32 head;
    volatile UInt32 tail;
    IODataQueueEntry queue[1];
} IODataQueueMemory;

#define DATA_QUEUE_ENTRY_HEADER_SIZE (sizeof(IODataQueueEntry) - 4)
#define DATA_QUEUE_MEMORY_HEADER_SIZE (sizeof(IODataQueueMemory) - sizeof(IODataQueueEntry))
