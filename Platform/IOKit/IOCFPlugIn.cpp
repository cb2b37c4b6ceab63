// The USB plug-ins: a COM-style plug-in object per service, and the device
// and interface objects that its QueryInterface hands out. Device calls go
// to the emulator; an interface's open state is kept in this process.
//
// Reference accounting follows the platform's: creating a plug-in adds no
// user reference to the service's name; destroying it gives one back
// (IODestroyPlugInInterface consumes it) unless the teardown fails with an
// error other than kIOReturnNotOpen or kIOReturnNoDevice.
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/usb/IOUSBLib.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "Client/Objects.h"

using namespace IOKitClient;
using namespace CantorEmulator;

namespace {

// Compares the 16 bytes, not the pointers, and a null on either side matches nothing, not even
// another null.
bool SameUUID(CFUUIDRef a, CFUUIDRef b) {
    if (!a || !b) return false;
    CFUUIDBytes x = CFUUIDGetUUIDBytes(a), y = CFUUIDGetUUIDBytes(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

bool SameUUID(const CFUUIDBytes &a, CFUUIDRef b) {
    CFUUIDBytes y = CFUUIDGetUUIDBytes(b);
    return std::memcmp(&a, &y, sizeof a) == 0;
}

// The interfaces of one process that are open (USBInterfaceOpen is exclusive).
std::mutex sOpenInterfacesMutex;
// Holds entry IDs, so two interface objects made for the same entry exclude each other. An ID goes
// in with USBInterfaceOpen and comes out with USBInterfaceClose or the last release.
std::set<std::uint64_t> sOpenInterfaces;

// The function tables, defined below the functions they point at.
IOUSBDeviceInterface187 &sDeviceTableRef();
IOUSBInterfaceInterface183 &sInterfaceTableRef();
IOCFPlugInInterface &sPlugInTableRef();

// The starting count of 1 belongs to whoever receives the object from PlugInQueryInterface. The
// open flag tells the last release whether the emulator still needs a close request.
struct DeviceInterface {
    // Must stay the first member, here and in the two structs below. Callers hold a pointer to
    // this field and Self casts it back to the object, so a field placed before it or a virtual
    // function would break each call.
    IOUSBDeviceInterface187 *table = &sDeviceTableRef();
    std::atomic<ULONG> refs{1};
    std::shared_ptr<EntryObject> entry;
    std::mutex mutex;
    bool open = false;
};

// Unlike DeviceInterface it has no mutex of its own: open is changed under sOpenInterfacesMutex,
// together with the set.
struct InterfaceInterface {
    IOUSBInterfaceInterface183 *table = &sInterfaceTableRef();
    std::atomic<ULONG> refs{1};
    std::shared_ptr<EntryObject> entry;
    bool open = false;
    // The device's name, with the one reference this interface holds on it.
    io_service_t deviceName = IO_OBJECT_NULL;
};

// serviceName is kept without adding a reference. isInterface decides which interface type
// PlugInQueryInterface offers and whether the emulator is told when the plug-in is destroyed.
struct PlugIn {
    IOCFPlugInInterface *table = &sPlugInTableRef();
    std::atomic<ULONG> refs{1};
    std::shared_ptr<EntryObject> entry;
    io_service_t serviceName = IO_OBJECT_NULL;
    bool isInterface = false;
};

// Nothing checks T, so each function must use the struct whose table it is listed in.
template <class T>
T *Self(void *thisPointer) {
    // The interface pointer points at the object's first member, its table.
    return reinterpret_cast<T *>(thisPointer);
}

// An empty reply means the call itself failed and becomes kLinkGone; otherwise the emulator's own
// result is passed on.
IOReturn ResultOf(const std::optional<ResultReply> &reply) { return reply ? reply->result : kLinkGone; }

// --- device interface -----------------------------------------------------

HRESULT DeviceQueryInterface(void *self, REFIID iid, LPVOID *ppv);
ULONG DeviceAddRef(void *self) { return ++Self<DeviceInterface>(self)->refs; }
ULONG DeviceRelease(void *self) {
    auto *device = Self<DeviceInterface>(self);
    // The count is kept in a local because the object may be deleted before the return. The
    // decrement is atomic, so only one caller sees 0.
    ULONG left = --device->refs;
    if (left == 0) {
        // An interface released while open gives the device back.
        if (device->open) {
            DeviceCloseRequest request;
            request.entry = device->entry->fId;
            device->entry->fLink->Call(request);
        }
        delete device;
    }
    return left;
}

// The request is taken by value so that the entry ID can be filled in here; callers set only the
// other fields.
template <class Req>
IOReturn DeviceCall(void *self, Req request) {
    auto *device = Self<DeviceInterface>(self);
    request.entry = device->entry->fId;
    return ResultOf(device->entry->fLink->Call(request));
}

// Asks the emulator on each call. A missing or non-integer property counts as kIOReturnNoDevice,
// and *value is written only on success.
IOReturn DeviceNumber(void *self, const char *key, std::uint64_t *value) {
    auto *device = Self<DeviceInterface>(self);
    GetPropertyRequest request;
    request.entry = device->entry->fId;
    request.key = key;
    auto reply = device->entry->fLink->Call(request);
    if (!reply) return kLinkGone;
    if (!reply->found || reply->value.kind != PropertyValue::Kind::Integer) return kIOReturnNoDevice;
    *value = reply->value.AsUnsigned();
    return kIOReturnSuccess;
}

// A null out pointer is refused before any call is made. The cast keeps the low 16 bits, so
// 0x11234 would be returned as 0x1234.
IOReturn GetDeviceVendor(void *self, UInt16 *out) {
    std::uint64_t v = 0;
    IOReturn r = out ? DeviceNumber(self, kUSBVendorID, &v) : kIOReturnBadArgument;
    if (r == kIOReturnSuccess) *out = static_cast<UInt16>(v);
    return r;
}
IOReturn GetDeviceProduct(void *self, UInt16 *out) {
    std::uint64_t v = 0;
    IOReturn r = out ? DeviceNumber(self, kUSBProductID, &v) : kIOReturnBadArgument;
    if (r == kIOReturnSuccess) *out = static_cast<UInt16>(v);
    return r;
}
IOReturn GetDeviceReleaseNumber(void *self, UInt16 *out) {
    std::uint64_t v = 0;
    IOReturn r = out ? DeviceNumber(self, kUSBDeviceReleaseNumber, &v) : kIOReturnBadArgument;
    if (r == kIOReturnSuccess) *out = static_cast<UInt16>(v);
    return r;
}
// Same pattern as the getters above, but 32 bits are kept.
IOReturn GetLocationID(void *self, UInt32 *out) {
    std::uint64_t v = 0;
    IOReturn r = out ? DeviceNumber(self, kUSBDevicePropertyLocationID, &v) : kIOReturnBadArgument;
    if (r == kIOReturnSuccess) *out = static_cast<UInt32>(v);
    return r;
}

IOReturn USBDeviceOpen(void *self) {
    IOReturn r = DeviceCall(self, DeviceOpenRequest{});
    if (r == kIOReturnSuccess) {
        auto *device = Self<DeviceInterface>(self);
        // Locked only after the reply has arrived, so the mutex is not held during the call to the
        // emulator.
        std::lock_guard<std::mutex> lock(device->mutex);
        device->open = true;
    }
    return r;
}

IOReturn USBDeviceClose(void *self) {
    IOReturn r = DeviceCall(self, DeviceCloseRequest{});
    auto *device = Self<DeviceInterface>(self);
    std::lock_guard<std::mutex> lock(device->mutex);
    // Cleared even when the call fails, so DeviceRelease does not send a second close.
    device->open = false;
    return r;
}

IOReturn USBDeviceReEnumerate(void *self, UInt32 options) {
    DeviceReEnumerateRequest request;
    request.options = options;
    IOReturn r = DeviceCall(self, request);
    // After a failure the open flag stays as it was, so a device that was open is still closed at
    // its last release.
    if (r == kIOReturnSuccess) {
        // The entry is gone with its open.
        auto *device = Self<DeviceInterface>(self);
        std::lock_guard<std::mutex> lock(device->mutex);
        device->open = false;
    }
    return r;
}

// Entries are matched by position, so their order must follow the fields of the struct.
IOUSBDeviceInterface187 sDeviceTable = {
    nullptr, DeviceQueryInterface, DeviceAddRef, DeviceRelease, GetDeviceVendor, GetDeviceProduct, GetDeviceReleaseNumber,
    GetLocationID, USBDeviceOpen, USBDeviceClose, USBDeviceReEnumerate,
};
IOUSBDeviceInterface187 &sDeviceTableRef() { return sDeviceTable; }

// Knows only its own interface ID; the plug-in interface cannot be reached from here. A match
// returns the same object with one more reference, which the caller must release.
HRESULT DeviceQueryInterface(void *self, REFIID iid, LPVOID *ppv) {
    if (!ppv) return E_POINTER;
    if (SameUUID(iid, kIOUSBDeviceInterfaceID187)) {
        DeviceAddRef(self);
        *ppv = self;
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// --- interface interface --------------------------------------------------

HRESULT InterfaceQueryInterface(void *self, REFIID iid, LPVOID *ppv);
ULONG InterfaceAddRef(void *self) { return ++Self<InterfaceInterface>(self)->refs; }
// The last release undoes what the object still holds: its place in the open set, then its
// reference on the device's name. Both are read from the object, so the delete comes last.
ULONG InterfaceRelease(void *self) {
    auto *intf = Self<InterfaceInterface>(self);
    ULONG left = --intf->refs;
    if (left == 0) {
        if (intf->open) {
            std::lock_guard<std::mutex> lock(sOpenInterfacesMutex);
            sOpenInterfaces.erase(intf->entry->fId);
        }
        if (intf->deviceName) PortNames::Shared().ModRefs(intf->deviceName, -1);
        delete intf;
    }
    return left;
}

// A dead entry and a lost link both give false. *parent is written whenever a reply arrives, even
// for a dead entry, so check the result before using it.
bool EntryAlive(const std::shared_ptr<EntryObject> &entry, std::uint64_t *parent = nullptr) {
    GetEntryInfoRequest request;
    request.entry = entry->fId;
    auto reply = entry->fLink->Call(request);
    if (reply && parent) *parent = reply->parent;
    return reply && reply->alive;
}

IOReturn USBInterfaceOpen(void *self) {
    auto *intf = Self<InterfaceInterface>(self);
    // Asked before taking the lock, so a slow reply does not hold up other interfaces.
    if (!EntryAlive(intf->entry)) return kIOReturnNoDevice;
    std::lock_guard<std::mutex> lock(sOpenInterfacesMutex);
    // Two ways to be refused: this object is already open, or another object has the entry. If
    // entry 7 is opened through one object, insert(7) through a second one adds nothing and its
    // .second is false.
    if (intf->open || !sOpenInterfaces.insert(intf->entry->fId).second) return kIOReturnExclusiveAccess;
    intf->open = true;
    return kIOReturnSuccess;
}

IOReturn USBInterfaceClose(void *self) {
    auto *intf = Self<InterfaceInterface>(self);
    std::lock_guard<std::mutex> lock(sOpenInterfacesMutex);
    // The object's own flag is tested, not the set, so an object that did not open the entry
    // cannot end another's hold on it.
    if (!intf->open) return kIOReturnNotOpen;
    sOpenInterfaces.erase(intf->entry->fId);
    intf->open = false;
    return kIOReturnSuccess;
}

// Only a null pointer or a lost link is an error. A missing or non-integer property gives number 0
// with success, unlike DeviceNumber.
IOReturn GetInterfaceNumber(void *self, UInt8 *number) {
    if (!number) return kIOReturnBadArgument;
    auto *intf = Self<InterfaceInterface>(self);
    GetPropertyRequest request;
    request.entry = intf->entry->fId;
    request.key = "bInterfaceNumber";
    auto reply = intf->entry->fLink->Call(request);
    if (!reply) return kLinkGone;
    *number = (reply->found && reply->value.kind == PropertyValue::Kind::Integer) ? static_cast<UInt8>(reply->value.AsUnsigned()) : 0;
    return kIOReturnSuccess;
}

// The device's handle stays valid while the interface lives (no reference
// is added for the caller).
IOReturn GetDevice(void *self, io_service_t *device) {
    if (!device) return kIOReturnBadArgument;
    auto *intf = Self<InterfaceInterface>(self);
    // The name is looked up once and kept, so repeated calls return the same name and do not add
    // references. InterfaceRelease gives that one reference back.
    if (!intf->deviceName) {
        std::uint64_t parent = 0;
        // A parent ID of 0 is treated as having no device.
        if (!EntryAlive(intf->entry, &parent) || parent == 0) return kIOReturnNoDevice;
        intf->deviceName = NameForEntry(intf->entry->fLink, parent);
    }
    *device = intf->deviceName;
    return kIOReturnSuccess;
}

IOUSBInterfaceInterface183 sInterfaceTable = {
    nullptr, InterfaceQueryInterface, InterfaceAddRef, InterfaceRelease, USBInterfaceOpen, USBInterfaceClose, GetInterfaceNumber, GetDevice,
};
IOUSBInterfaceInterface183 &sInterfaceTableRef() { return sInterfaceTable; }

HRESULT InterfaceQueryInterface(void *self, REFIID iid, LPVOID *ppv) {
    if (!ppv) return E_POINTER;
    if (SameUUID(iid, kIOUSBInterfaceInterfaceID183)) {
        InterfaceAddRef(self);
        *ppv = self;
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// --- plug-in ----------------------------------------------------------------

HRESULT PlugInQueryInterface(void *self, REFIID iid, LPVOID *ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto *plugIn = Self<PlugIn>(self);
    // Asking for the plug-in interface returns this same object with its count raised, where the
    // cases below create a new object.
    if (SameUUID(iid, kIOCFPlugInInterfaceID)) {
        ++plugIn->refs;
        *ppv = self;
        return S_OK;
    }
    // A device plug-in offers only the device interface, and an interface plug-in only the
    // interface one; the wrong pairing ends in E_NOINTERFACE.
    if (!plugIn->isInterface && SameUUID(iid, kIOUSBDeviceInterfaceID187)) {
        auto *device = new DeviceInterface;
        // The new object shares the entry but has its own count, so it can outlive the plug-in.
        device->entry = plugIn->entry;
        *ppv = device;
        return S_OK;
    }
    if (plugIn->isInterface && SameUUID(iid, kIOUSBInterfaceInterfaceID183)) {
        auto *intf = new InterfaceInterface;
        intf->entry = plugIn->entry;
        *ppv = intf;
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG PlugInAddRef(void *self) { return ++Self<PlugIn>(self)->refs; }
// Frees the plug-in object only. The reference on the service's name is given back by
// IODestroyPlugInInterface, so a caller that uses just Release keeps that reference.
ULONG PlugInRelease(void *self) {
    auto *plugIn = Self<PlugIn>(self);
    ULONG left = --plugIn->refs;
    if (left == 0) delete plugIn;
    return left;
}
// Probe, Start and Stop do no work here and report success; the order is set to 0 when asked for.
IOReturn PlugInProbe(void *, CFDictionaryRef, io_service_t, SInt32 *order) {
    if (order) *order = 0;
    return kIOReturnSuccess;
}
IOReturn PlugInStart(void *, CFDictionaryRef, io_service_t) { return kIOReturnSuccess; }
IOReturn PlugInStop(void *) { return kIOReturnSuccess; }

// The 1 and 0 after the release function fill version and revision.
IOCFPlugInInterface sPlugInTable = {nullptr, PlugInQueryInterface, PlugInAddRef, PlugInRelease, 1, 0, PlugInProbe, PlugInStart, PlugInStop};
IOCFPlugInInterface &sPlugInTableRef() { return sPlugInTable; }

}  // namespace

extern "C" {

// The result pointer is cleared before the other checks, so it is null after any later failure.
// The plug-in type then selects the path: a device plug-in is registered with the emulator, an
// interface plug-in is checked and kept in this process.
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface ***theInterface, SInt32 *theScore) {
    if (!theInterface) return kIOReturnBadArgument;
    *theInterface = nullptr;
    auto entry = LookupEntry(service);
    if (!entry) return kIOReturnBadArgument;
    if (!SameUUID(interfaceType, kIOCFPlugInInterfaceID)) return kIOReturnUnsupported;
    bool isInterface = false;
    if (SameUUID(pluginType, kIOUSBDeviceUserClientTypeID)) {
        PlugInCreateRequest request;
        request.entry = entry->fId;
        // A refusal from the emulator is returned as it is, before any plug-in object exists.
        IOReturn result = ResultOf(entry->fLink->Call(request));
        if (result != kIOReturnSuccess) return result;
    } else if (SameUUID(pluginType, kIOUSBInterfaceUserClientTypeID)) {
        // No create request is sent for an interface, so its class and whether it is still alive
        // are checked here instead.
        if (!IOObjectConformsTo(service, kIOUSBInterfaceClassName)) return kIOReturnUnsupported;
        if (!EntryAlive(entry)) return kIOReturnNoDevice;
        isInterface = true;
    } else {
        return kIOReturnUnsupported;
    }
    auto *plugIn = new PlugIn;
    plugIn->entry = entry;
    // Stored without a ModRefs call. The caller's own reference is the one used up on destroy, so
    // a caller that needs the name afterwards must hold another.
    plugIn->serviceName = service;
    plugIn->isInterface = isInterface;
    if (theScore) *theScore = 0;
    *theInterface = &plugIn->table;
    return kIOReturnSuccess;
}

kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface **interface) {
    if (!interface) return kIOReturnBadArgument;
    auto *plugIn = reinterpret_cast<PlugIn *>(interface);
    IOReturn result = kIOReturnSuccess;
    // Only device plug-ins sent a PlugInCreateRequest, so only they send the matching destroy. For
    // interfaces the result stays kIOReturnSuccess.
    if (!plugIn->isInterface) {
        PlugInDestroyRequest request;
        request.entry = plugIn->entry->fId;
        result = ResultOf(plugIn->entry->fLink->Call(request));
    }
    // With 2 references on the service, any of these three results leaves 1; another error leaves
    // 2.
    if (result == kIOReturnSuccess || result == kIOReturnNotOpen || result == kIOReturnNoDevice)
        PortNames::Shared().ModRefs(plugIn->serviceName, -1);
    // Comes after ModRefs because serviceName is read from the object, which this call may delete.
    // It drops one reference, so the object stays while others are held, even when the teardown
    // reported an error.
    PlugInRelease(interface);
    return result;
}

}  // extern "C"
