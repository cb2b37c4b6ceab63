// Reading a driver's data queue mapped into this process.
#pragma once
#include <MacTypes.h>
#include <mach/mach.h>
#include <IOKit/IOReturn.h>
#include <IOKit/IODataQueueShared.h>

#ifdef __cplusplus
extern "C" {
#endif

Boolean IODataQueueDataAvailable(IODataQueueMemory *dataQueue);
// The entry at the head, left in the queue; null when empty.
IODataQueueEntry *IODataQueuePeek(IODataQueueMemory *dataQueue);
// Copies the head entry into data and removes it. kIOReturnUnderrun when the
// queue is empty; kIOReturnNoSpace when the entry is larger than *dataSize
// (the entry stays, *dataSize receives its size). With data null the entry
// is dropped.
IOReturn IODataQueueDequeue(IODataQueueMemory *dataQueue, void *data, UInt32 *dataSize);
// Blocks until the driver signals the port (one notification per call).
IOReturn IODataQueueWaitForAvailableData(IODataQueueMemory *dataQueue, mach_port_t notificationPort);
// A port with a receive right for data-queue notifications, or MACH_PORT_NULL.
mach_port_t IODataQueueAllocateNotificationPort(void);

#ifdef __cplusplus
}
#endif
