#include "VeltoShDrCantorUsbUserClient.h"

#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>

namespace {

// The pause before looking for the driver when connecting without listener.
constexpr unsigned long kConnectDelayTicks = 12;

// The first service of the class (one reference for the caller), or 0.
io_service_t FirstServiceOfClass(const char *className) {
    mach_port_t masterPort = MACH_PORT_NULL;
    if (IOMasterPort(MACH_PORT_NULL, &masterPort) != KERN_SUCCESS) return IO_OBJECT_NULL;
    io_service_t service = IO_OBJECT_NULL;
    CFMutableDictionaryRef matching = IOServiceMatching(className);
    io_iterator_t services = IO_OBJECT_NULL;
    if (matching && IOServiceGetMatchingServices(masterPort, matching, &services) == KERN_SUCCESS) {
        service = IOIteratorNext(services);
        IOObjectRelease(services);
    }
    mach_port_deallocate(mach_task_self(), masterPort);
    return service;
}

// The first service of the class below the entry, depth first (one reference
// for the caller), or 0.
io_service_t FirstServiceOfClassBelow(io_registry_entry_t entry, const char *className) {
    io_iterator_t below = IO_OBJECT_NULL;
    if (IORegistryEntryCreateIterator(entry, kIOServicePlane, kIORegistryIterateRecursively, &below) != KERN_SUCCESS) return IO_OBJECT_NULL;
    io_service_t service = IO_OBJECT_NULL;
    while (io_object_t candidate = IOIteratorNext(below)) {
        if (IOObjectConformsTo(candidate, className)) {
            service = candidate;
            break;
        }
        IOObjectRelease(candidate);
    }
    IOObjectRelease(below);
    return service;
}

// A driver method without arguments or results (Open, Close) on a connection.
IOReturn CallPlainMethod(io_connect_t connection, UInt32 selector) {
#if CANTOR_USERCLIENT_32BIT_CALLS
    return IOConnectMethodScalarIScalarO(connection, selector, 0, 0);
#else
    return IOConnectCallScalarMethod(connection, selector, nullptr, 0, nullptr, nullptr);
#endif
}

}  // namespace

// The listener runs with this object as its argument, as given; the run
// notes when it has returned, so that a later Connect can tell a listener
// that has ended from one that still waits (it writes nothing of the client).
struct VeltoShDrCantorUsbUserClient::ListenerRun {
    VeltoUserClientListener listener;
    void *client;
    std::atomic<bool> ended{false};
};

void *VeltoShDrCantorUsbUserClient::RunListener(void *argument) {
    auto *run = static_cast<ListenerRun *>(argument);
    void *result = run->listener(run->client);
    run->ended.store(true, std::memory_order_release);
    return result;
}

void VeltoShDrCantorUsbUserClient::JoinListener() {
    if (!fHasDataQueueThread) return;
    pthread_join(fDataQueueThread, nullptr);
    delete fListenerRun;
    fListenerRun = nullptr;
    fHasDataQueueThread = false;
}

VeltoShDrCantorUsbUserClient *VeltoShDrCantorUsbUserClient::init() {
    NSObject::init();
    fHasDataQueueThread = false;
    fConnection = IO_OBJECT_NULL;
    fKeepListening = true;
    return this;
}

void VeltoShDrCantorUsbUserClient::dealloc() {
    // A listener must not outlive the object whose fields it reads, and a
    // connection its owner no longer counts as open (the pane's, after a failed
    // read) must not stay open in the driver.
    if (fHasDataQueueThread || fConnection.load() != IO_OBJECT_NULL) Disconnect();
    CloseReplacedConnection();
    fConnection = IO_OBJECT_NULL;
    fKeepListening = false;
    NSObject::dealloc();
}

IOReturn VeltoShDrCantorUsbUserClient::Connect(const char *className, VeltoUserClientListener listener) {
    BeginConnect(listener);
    if (!className) return kIOReturnError;
    return ConnectToService(FirstServiceOfClass(className), listener);
}

IOReturn VeltoShDrCantorUsbUserClient::Connect(io_registry_entry_t entry, const char *className, VeltoUserClientListener listener) {
    BeginConnect(listener);
    if (!className || entry == IO_OBJECT_NULL) return kIOReturnError;
    return ConnectToService(FirstServiceOfClassBelow(entry, className), listener);
}

void VeltoShDrCantorUsbUserClient::BeginConnect(VeltoUserClientListener listener) {
    // Overwriting a recorded connection would leak it and leave its listener
    // running past this object's use of it. A listener that is still running
    // must be joined before the fields it reads change, which takes Close and
    // the connection's close to wake it. One that has ended by itself (the
    // ending message of an unplug) is joined at once, and its connection is
    // set aside: closing it (two calls) need not delay the attach's values.
    CloseReplacedConnection();
    const bool recorded = fHasDataQueueThread || fConnection.load() != IO_OBJECT_NULL;
    if (recorded && listener && (!fHasDataQueueThread || fListenerRun->ended.load(std::memory_order_acquire))) {
        JoinListener();
        fReplacedConnection = fConnection.exchange(IO_OBJECT_NULL);
    } else if (recorded) {
        Disconnect();
    }
    if (!listener) {
        unsigned long finalTicks = 0;
        Delay(kConnectDelayTicks, &finalTicks);
    }
}

IOReturn VeltoShDrCantorUsbUserClient::ConnectToService(io_service_t service, VeltoUserClientListener listener) {
    if (service == IO_OBJECT_NULL) return kIOReturnError;
    io_connect_t connection = IO_OBJECT_NULL;
    kern_return_t opened = IOServiceOpen(service, mach_task_self(), kUcConnectionType, &connection);
    IOObjectRelease(service);
    if (opened != KERN_SUCCESS) return kIOReturnError;
    fConnection = connection;

    if (Open() != kIOReturnSuccess) {
        IOServiceClose(connection);
        fConnection = IO_OBJECT_NULL;
        return kIOReturnError;
    }
    if (listener) {
        fKeepListening = true;
        auto *run = new ListenerRun{listener, this};
        if (pthread_create(&fDataQueueThread, nullptr, RunListener, run) != 0) {
            delete run;
            IOServiceClose(connection);
            fConnection = IO_OBJECT_NULL;
            return kIOReturnError;
        }
        fListenerRun = run;
        fHasDataQueueThread = true;
    }
    return kIOReturnSuccess;
}

IOReturn VeltoShDrCantorUsbUserClient::Disconnect() {
    io_connect_t connection = fConnection.load();
    // A listener is woken before it is waited for: Close makes the driver post
    // its ending message, and closing the connection ends a wait that the
    // message cannot end (a full queue, a driver that is gone).
    if (fHasDataQueueThread) fKeepListening = false;
    Close();
    IOReturn result = IOServiceClose(connection);
    JoinListener();
    fConnection = IO_OBJECT_NULL;
    CloseReplacedConnection();
    return result;
}

void VeltoShDrCantorUsbUserClient::CloseReplacedConnection() {
    if (fReplacedConnection == IO_OBJECT_NULL) return;
    CallPlainMethod(fReplacedConnection, kUcSelectorClose);
    IOServiceClose(fReplacedConnection);
    fReplacedConnection = IO_OBJECT_NULL;
}

IOReturn VeltoShDrCantorUsbUserClient::Open() {
    io_connect_t connection = fConnection.load();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
    return CallPlainMethod(connection, kUcSelectorOpen);
}

IOReturn VeltoShDrCantorUsbUserClient::Close() {
    io_connect_t connection = fConnection.load();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
    return CallPlainMethod(connection, kUcSelectorClose);
}

IOReturn VeltoShDrCantorUsbUserClient::GetProperty(UInt32 propertyId, UInt32 *value) {
    if (!value) return kIOReturnBadArgument;
    io_connect_t connection = fConnection.load();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
#if CANTOR_USERCLIENT_32BIT_CALLS
    int output = 0;
    IOReturn result = IOConnectMethodScalarIScalarO(connection, kUcSelectorGetProperty, 1, 1, propertyId, &output);
    if (result == kIOReturnSuccess) *value = static_cast<UInt32>(output);
#else
    uint64_t input = propertyId;
    uint64_t output = 0;
    uint32_t outputCount = 1;
    IOReturn result = IOConnectCallScalarMethod(connection, kUcSelectorGetProperty, &input, 1, &output, &outputCount);
    if (result == kIOReturnSuccess) *value = static_cast<UInt32>(output);
#endif
    return result;
}

IOReturn VeltoShDrCantorUsbUserClient::SetProperty(UInt32 propertyId, UInt32 value) {
    io_connect_t connection = fConnection.load();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
#if CANTOR_USERCLIENT_32BIT_CALLS
    return IOConnectMethodScalarIScalarO(connection, kUcSelectorSetProperty, 2, 0, propertyId, value);
#else
    uint64_t inputs[2] = {propertyId, value};
    return IOConnectCallScalarMethod(connection, kUcSelectorSetProperty, inputs, 2, nullptr, nullptr);
#endif
}

IOReturn VeltoShDrCantorUsbUserClient::GetData(UInt32 dataId, UcMsgData *data) {
    if (!data) return kIOReturnBadArgument;
    io_connect_t connection = fConnection.load();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
#if CANTOR_USERCLIENT_32BIT_CALLS
    IOByteCount size = sizeof(UcMsgData);
    return IOConnectMethodScalarIStructureO(connection, kUcSelectorGetData, 1, &size, dataId, data);
#else
    uint64_t input = dataId;
    size_t size = sizeof(UcMsgData);
    return IOConnectCallMethod(connection, kUcSelectorGetData, &input, 1, nullptr, 0, nullptr, nullptr, data, &size);
#endif
}

IOReturn VeltoShDrCantorUsbUserClient::SetData(UInt32 dataId, const UcMsgData *data) {
    io_connect_t connection = fConnection.load();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
#if CANTOR_USERCLIENT_32BIT_CALLS
    return IOConnectMethodScalarIStructureI(connection, kUcSelectorSetData, 1, sizeof(UcMsgData), dataId, data);
#else
    uint64_t input = dataId;
    return IOConnectCallMethod(connection, kUcSelectorSetData, &input, 1, data, sizeof(UcMsgData), nullptr, nullptr, nullptr, nullptr);
#endif
}

IOReturn VeltoShDrCantorUsbUserClient::SendMessage(UInt32 message) {
    io_connect_t connection = fConnection.load();
    if (connection == IO_OBJECT_NULL) return kIOReturnOffline;
#if CANTOR_USERCLIENT_32BIT_CALLS
    return IOConnectMethodScalarIScalarO(connection, kUcSelectorSendMessage, 1, 0, message);
#else
    uint64_t input = message;
    return IOConnectCallScalarMethod(connection, kUcSelectorSendMessage, &input, 1, nullptr, nullptr);
#endif
}

CFTypeRef VeltoShDrCantorUsbUserClient::getRegistryEntryProperty(CFStringRef key, const char *driverClass) {
    if (!driverClass) return nullptr;
    io_service_t service = FirstServiceOfClass(driverClass);
    if (service == IO_OBJECT_NULL) return nullptr;
    CFTypeRef value = IORegistryEntryCreateCFProperty(service, key, kCFAllocatorDefault, 0);
    IOObjectRelease(service);
    return value ? CFAutorelease(value) : nullptr;
}

IOReturn AllocateMachPort(io_connect_t connection, UInt32 type, mach_port_t *port, IODataQueueMemory **queue, UInt32 *size) {
    if (connection == IO_OBJECT_NULL || !port || !queue || !size) return kIOReturnBadArgument;
    mach_port_t notificationPort = IODataQueueAllocateNotificationPort();
    if (notificationPort == MACH_PORT_NULL) return kIOReturnError;
    kern_return_t result = IOConnectSetNotificationPort(connection, type, notificationPort, 0);
    if (result != KERN_SUCCESS) {
        mach_port_destroy(mach_task_self(), notificationPort);
        return result;
    }
    mach_vm_address_t address = 0;
    mach_vm_size_t mappedSize = 0;
    result = IOConnectMapMemory(connection, kUcDataQueueMemoryType, mach_task_self(), &address, &mappedSize, kIOMapAnywhere);
    if (result != KERN_SUCCESS) {
        mach_port_destroy(mach_task_self(), notificationPort);
        return result;
    }
    *port = notificationPort;
    *queue = reinterpret_cast<IODataQueueMemory *>(address);
    *size = static_cast<UInt32>(mappedSize);
    return kIOReturnSuccess;
}
