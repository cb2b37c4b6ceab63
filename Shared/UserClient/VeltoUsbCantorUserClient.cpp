/*
 * Moves mixer data over the connection that the base class records, and drains the driver's data
 * queue on a listener thread. The driver calls read the connection handle once, answer
 * kIOReturnOffline when there is none, and then use the 32-bit or 64-bit IOKit entry points chosen
 * at build time. The listener sets up its own port and queue mapping, discards the entries it
 * reads, and undoes both before it returns.
 */
#include "VeltoUsbCantorUserClient.h"

#include <cstdint>
#include <cstring>

#include "VeltoUsbCantorPreferences.h"

namespace {

// Going through intptr_t widens the code with its sign, and narrowing the pointer again gives the
// same code: kIOReturnBadArgument, 0xE00002C2, survives the trip on 64-bit too.
void *ThreadResult(IOReturn result) { return reinterpret_cast<void *>(static_cast<intptr_t>(result)); }

}  // namespace

VeltoUsbCantorUserClient *VeltoUsbCantorUserClient::initWithPreferences(VeltoUsbCantorPreferences *preferences) {
    if (!VeltoShDrCantorUsbUserClient::init()) return nullptr;
    if (!preferences) {
        // This gives up the caller's new object, so only the returned pointer may be used.
        // fPreferences is still null at this point, which dealloc allows for.
        release();
        return nullptr;
    }
    preferences->retain();
    fPreferences = preferences;
    return this;
}

void VeltoUsbCantorUserClient::dealloc() {
    // The listener reads fPreferences: end it before the reference goes.
    if (fHasDataQueueThread) Disconnect();
    if (fPreferences) fPreferences->release();
    fPreferences = nullptr;
    VeltoShDrCantorUsbUserClient::dealloc();
}

IOReturn VeltoUsbCantorUserClient::GetPreferenceData(PreferenceData *data) {
    io_connect_t connection = GetConnection();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
#if CANTOR_USERCLIENT_32BIT_CALLS
    IOByteCount size = sizeof(PreferenceData);
    return IOConnectMethodScalarIStructureO(connection, kUcSelectorGetPreferenceData, 0, &size, data);
#else
    size_t size = sizeof(PreferenceData);
    return IOConnectCallMethod(connection, kUcSelectorGetPreferenceData, nullptr, 0, nullptr, 0, nullptr, nullptr, data, &size);
#endif
}

IOReturn VeltoUsbCantorUserClient::SetPreferenceData(const PreferenceData *data) {
    io_connect_t connection = GetConnection();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
#if CANTOR_USERCLIENT_32BIT_CALLS
    return IOConnectMethodScalarIStructureI(connection, kUcSelectorSetPreferenceData, 0, sizeof(PreferenceData), data);
#else
    return IOConnectCallMethod(connection, kUcSelectorSetPreferenceData, nullptr, 0, data, sizeof(PreferenceData), nullptr, nullptr, nullptr,
                               nullptr);
#endif
}

IOReturn VeltoUsbCantorUserClient::GetData(UInt32 selector, void *buffer, UInt32 *size, UInt32 count, UInt32 s0, UInt32 s1, UInt32 s2,
                                           UInt32 s3) {
    io_connect_t connection = GetConnection();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
    if (!size) return kIOReturnBadArgument;
    // There are four scalar parameters; a larger count would make the driver call read beyond
    // them.
    if (count > 4) return kIOReturnBadArgument;
#if CANTOR_USERCLIENT_32BIT_CALLS
    IOByteCount capacity = *size;
    IOReturn result;
    // The scalars are variable arguments that stand before the buffer, so each count needs a call
    // of its own. The default case can only be 4, as larger counts were refused above.
    switch (count) {
    case 0:
        result = IOConnectMethodScalarIStructureO(connection, selector, 0, &capacity, buffer);
        break;
    case 1:
        result = IOConnectMethodScalarIStructureO(connection, selector, 1, &capacity, s0, buffer);
        break;
    case 2:
        result = IOConnectMethodScalarIStructureO(connection, selector, 2, &capacity, s0, s1, buffer);
        break;
    case 3:
        result = IOConnectMethodScalarIStructureO(connection, selector, 3, &capacity, s0, s1, s2, buffer);
        break;
    default:
        result = IOConnectMethodScalarIStructureO(connection, selector, 4, &capacity, s0, s1, s2, s3, buffer);
        break;
    }
    *size = capacity;
    return result;
#else
    // All four are widened, but count decides how many are sent: with count 2, s2 and s3 are
    // ignored.
    uint64_t scalars[4] = {s0, s1, s2, s3};
    // The call writes a size_t, which is wider than the caller's UInt32 on 64-bit, so it gets a
    // local and the result is narrowed afterwards. The caller's size is overwritten even when the
    // call fails.
    size_t capacity = *size;
    IOReturn result =
        IOConnectCallMethod(connection, selector, count ? scalars : nullptr, count, nullptr, 0, nullptr, nullptr, buffer, &capacity);
    *size = static_cast<UInt32>(capacity);
    return result;
#endif
}

IOReturn VeltoUsbCantorUserClient::SetData(UInt32 selector, const void *buffer, UInt32 size) {
    io_connect_t connection = GetConnection();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
#if CANTOR_USERCLIENT_32BIT_CALLS
    return IOConnectMethodScalarIStructureI(connection, selector, 0, size, buffer);
#else
    return IOConnectCallMethod(connection, selector, nullptr, 0, buffer, size, nullptr, nullptr, nullptr, nullptr);
#endif
}

void *VeltoUsbCantorUserClient::ListenForData(void *userClient) {
    // Connect:: hands over its base-class pointer.
    auto *client = static_cast<VeltoUsbCantorUserClient *>(static_cast<VeltoShDrCantorUsbUserClient *>(userClient));
    if (!client) return ThreadResult(kIOReturnBadArgument);

    io_connect_t connection = client->GetConnection();
    mach_port_t port = MACH_PORT_NULL;
    IODataQueueMemory *queue = nullptr;
    UInt32 queueSize = 0;
    IOReturn result = AllocateMachPort(connection, kUcDataQueueNotificationType, &port, &queue, &queueSize);
    if (result != kIOReturnSuccess) return ThreadResult(result);

    // When one of these tests fails, the loop is skipped but the unmapping and port release below
    // still run.
    if (queueSize >= kListenerEntryCapacity && client->GetConnection() != IO_OBJECT_NULL && client->GetPreferences()) {
        // With 4004 bytes the buffer is 1001 words. A capacity of 4002 would round down to 1000
        // words, and a dequeue could then write 2 bytes past the end.
        static_assert(kListenerEntryCapacity % 4 == 0, "entry buffer holds whole words");
        UInt32 entry[kListenerEntryCapacity / 4];
        while (true) {
            if (IODataQueueWaitForAvailableData(queue, port) != kIOReturnSuccess) break;
            // Set again in each round, because the dequeue replaces it with the entry's real size;
            // after an 8-byte entry the next one would otherwise be offered only 8 bytes.
            UInt32 entrySize = kListenerEntryCapacity;
            IOReturn dequeued = IODataQueueDequeue(queue, entry, &entrySize);
            // An entry too large for the buffer stays at the head of the queue, so another round
            // would only meet it again.
            if (dequeued == kIOReturnNoSpace) break;
            if (dequeued != kIOReturnSuccess) continue;
            // The length test keeps a word left from an earlier entry from being taken for the
            // ending message.
            if (entrySize >= 4 && entry[0] == kUcEndingMessage) break;
            if (!client->KeepListening()) break;
        }
    }
    // The connection this queue was mapped from, even when the owner has
    // closed it meanwhile.
    result = IOConnectUnmapMemory(connection, kUcDataQueueMemoryType, mach_task_self(), reinterpret_cast<mach_vm_address_t>(queue));
    mach_port_destroy(mach_task_self(), port);
    return ThreadResult(result);
}
