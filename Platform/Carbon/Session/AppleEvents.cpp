/*
 * Stores Apple event descriptors as heap-allocated byte buffers and sends one kind of event, the
 * restart request, which becomes a Reboot call to logind. A caller builds a target with
 * AECreateDesc, passes it to AECreateAppleEvent, which copies the target's type and bytes into the
 * event, hands the event to AESend and finally disposes of both. AESend opens a new bus connection
 * for each request and blocks until an answer, an error or the timeout arrives.
 */
#include <Carbon/AppleEvents.h>

#include <systemd/sd-bus.h>

#include <errno.h>
#include <string.h>

#include <algorithm>

#include <cstdint>
#include <vector>

// One storage type backs both plain descriptors, which use bytes, and Apple events, which leave
// bytes empty and fill the other fields. The descriptor owns it through dataHandle.
struct OpaqueAEDataStorageType {
    std::vector<unsigned char> bytes;
    // An Apple event keeps its class, id and target.
    AEEventClass eventClass = 0;
    AEEventID eventID = 0;
    DescType targetType = typeNull;
    std::vector<unsigned char> target;
};

namespace {

// What a person may wait for while an authentication dialog is answered.
constexpr uint64_t kDefaultTimeoutMicroseconds = 120ull * 1000 * 1000;

// Converts ticks of 1/60 second to microseconds: 90 ticks give 90 * 1000000 / 60 = 1500000.
// UINT64_MAX makes sd_bus_call wait without limit. kNoTimeOut is tested first because the next
// check turns zero and negative values into the default.
uint64_t TimeoutFor(SInt32 ticks) {
    if (ticks == kNoTimeOut) return UINT64_MAX;
    if (ticks <= 0) return kDefaultTimeoutMicroseconds;
    return static_cast<uint64_t>(ticks) * 1000000 / 60;
}

// Sorts a failed call by its D-Bus error name; a timeout may also show only as the negative errno
// in result. Names outside these groups become errAEEventFailed.
OSErr StatusForBusError(const sd_bus_error &error, int result) {
    if (sd_bus_error_has_names(&error, SD_BUS_ERROR_ACCESS_DENIED, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED, SD_BUS_ERROR_AUTH_FAILED))
        return errAEPrivilegeError;
    if (sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_METHOD,
                               SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_INTERFACE))
        return errAEEventNotHandled;
    if (sd_bus_error_has_names(&error, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT) || result == -ETIMEDOUT) return errAETimeout;
    return errAEEventFailed;
}

// logind's Reboot on the system bus (DBUS_SYSTEM_BUS_ADDRESS names another).
OSErr AskLogindToReboot(bool interactive, uint64_t timeout) {
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return connectionInvalid;
    // Has to precede the creation of the call, since a new message takes its
    // interactive-authorization flag from the bus.
    sd_bus_set_allow_interactive_authorization(bus, interactive);
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    OSErr status = errAEEventFailed;
    int result = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "Reboot");
    if (result >= 0) result = sd_bus_message_append(call, "b", interactive ? 1 : 0);
    if (result >= 0) {
        result = sd_bus_call(bus, call, timeout, &error, &reply);
        status = result >= 0 ? OSErr(noErr) : StatusForBusError(error, result);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return status;
}

}  // namespace

extern "C" {

void AEInitializeDesc(AEDesc *desc) {
    if (desc == nullptr) return;
    desc->descriptorType = typeNull;
    desc->dataHandle = nullptr;
}

// Overwrites result without freeing what it held, so pass a descriptor that owns nothing. A zero
// dataSize is valid even with a null dataPtr and gives a non-null handle with no bytes.
OSErr AECreateDesc(DescType typeCode, const void *dataPtr, Size dataSize, AEDesc *result) {
    if (result == nullptr || dataSize < 0 || (dataSize > 0 && dataPtr == nullptr)) return paramErr;
    AEInitializeDesc(result);
    auto *storage = new OpaqueAEDataStorageType;
    auto *bytes = static_cast<const unsigned char *>(dataPtr);
    storage->bytes.assign(bytes, bytes + dataSize);
    result->descriptorType = typeCode;
    result->dataHandle = storage;
    return noErr;
}

OSErr AEDisposeDesc(AEDesc *theAEDesc) {
    if (theAEDesc == nullptr) return paramErr;
    delete theAEDesc->dataHandle;
    // The reset lets the same variable be disposed of again: deleting a null handle does nothing.
    AEInitializeDesc(theAEDesc);
    return noErr;
}

Size AEGetDescDataSize(const AEDesc *theAEDesc) {
    return theAEDesc && theAEDesc->dataHandle ? static_cast<Size>(theAEDesc->dataHandle->bytes.size()) : 0;
}

OSErr AEGetDescData(const AEDesc *theAEDesc, void *dataPtr, Size maximumSize) {
    if (theAEDesc == nullptr || dataPtr == nullptr || maximumSize < 0) return paramErr;
    if (theAEDesc->dataHandle == nullptr) return errAENotAEDesc;
    const auto &bytes = theAEDesc->dataHandle->bytes;
    // Truncation is not reported: 8 stored bytes read into a buffer of 5 yield the first 5 and
    // noErr. AEGetDescDataSize tells the full length.
    memcpy(dataPtr, bytes.data(), std::min(bytes.size(), static_cast<size_t>(maximumSize)));
    return noErr;
}

OSErr AECreateAppleEvent(AEEventClass theAEEventClass, AEEventID theAEEventID, const AEAddressDesc *target, AEReturnID returnID,
                         AETransactionID transactionID, AppleEvent *result) {
    if (result == nullptr) return paramErr;
    AEInitializeDesc(result);
    if (target == nullptr || target->dataHandle == nullptr) return errAENotAEDesc;
    auto *storage = new OpaqueAEDataStorageType;
    storage->eventClass = theAEEventClass;
    storage->eventID = theAEEventID;
    storage->targetType = target->descriptorType;
    storage->target = target->dataHandle->bytes;
    result->descriptorType = typeAppleEvent;
    result->dataHandle = storage;
    return noErr;
}

OSErr AESend(const AppleEvent *theAppleEvent, AppleEvent *reply, AESendMode sendMode, AESendPriority sendPriority, SInt32 timeOutInTicks,
             AEIdleUPP idleProc, AEFilterUPP filterProc) {
    if (theAppleEvent == nullptr) return paramErr;
    if (reply) AEInitializeDesc(reply);
    const OpaqueAEDataStorageType *event = theAppleEvent->dataHandle;
    if (theAppleEvent->descriptorType != typeAppleEvent || event == nullptr) return errAENotAEDesc;
    ProcessSerialNumber system = {0, kSystemProcess};
    bool toSystem = event->targetType == typeProcessSerialNumber && event->target.size() == sizeof system &&
                    memcmp(event->target.data(), &system, sizeof system) == 0;
    if (!toSystem || event->eventClass != kCoreEventClass || event->eventID != kAERestart) return errAEEventNotHandled;
    // kAEAlwaysInteract doubles as the mask for the interaction bits. The other mode bits, the
    // priority and the callbacks have no effect, and reply stays a null descriptor.
    AESendMode interaction = sendMode & kAEAlwaysInteract;
    bool interactive = interaction == kAECanInteract || interaction == kAEAlwaysInteract;
    return AskLogindToReboot(interactive, TimeoutFor(timeOutInTicks));
}

}  // extern "C"
