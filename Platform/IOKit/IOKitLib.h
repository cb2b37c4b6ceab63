// The IOKit client: registry, matching notifications, user-client
// connections and their method calls. Every call goes to the emulated
// machine (see docs/iokit.md); handles are Mach port names of this process.
#pragma once
#include <MacTypes.h>
#include <mach/mach.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFRunLoop.h>
#include <IOKit/IOTypes.h>
#include <IOKit/IOReturn.h>
#include <IOKit/IOKitKeys.h>

#ifdef __cplusplus
extern "C" {
#endif

// The default master port; IOMasterPort hands out a name for it.
extern const mach_port_t kIOMasterPortDefault;
kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t *masterPort);

// --- objects ---------------------------------------------------------------
kern_return_t IOObjectRelease(io_object_t object);
kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectGetClass(io_object_t object, io_name_t className);
// True when the object's class is the named one or derives from it.
boolean_t IOObjectConformsTo(io_object_t object, const io_name_t className);
boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject);

// --- iterators ---------------------------------------------------------------
// The next object with one reference for the caller, or 0 when exhausted.
io_object_t IOIteratorNext(io_iterator_t iterator);
void IOIteratorReset(io_iterator_t iterator);
boolean_t IOIteratorIsValid(io_iterator_t iterator);

// --- matching ---------------------------------------------------------------
// A dictionary matching services of the class (or a subclass), or null.
CFMutableDictionaryRef IOServiceMatching(const char *name);
// Consumes one reference to the matching dictionary.
kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching, io_iterator_t *existing);
io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching);

// --- notification ports -----------------------------------------------------
typedef struct IONotificationPort *IONotificationPortRef;
typedef void (*IOServiceMatchingCallback)(void *refcon, io_iterator_t iterator);

IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort);
// Also removes the port's run-loop source from every run loop.
void IONotificationPortDestroy(IONotificationPortRef notify);
// Owned by the port; the caller does not release it.
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
// Consumes one reference to the matching dictionary. The callback runs from
// the port's run-loop source; it is called again only after the iterator has
// been drained (IOIteratorNext answered 0).
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const io_name_t notificationType, CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void *refCon, io_iterator_t *notification);

// --- registry ---------------------------------------------------------------
io_registry_entry_t IORegistryGetRootEntry(mach_port_t masterPort);
kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t *entryID);
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const io_name_t plane, io_iterator_t *iterator);
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t plane, io_registry_entry_t *parent);
// With kIORegistryIterateRecursively: every entry below, depth first.
kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const io_name_t plane, IOOptionBits options, io_iterator_t *iterator);
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator, IOOptionBits options);
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef *properties, CFAllocatorRef allocator,
                                                IOOptionBits options);
// The entry's own property first, then (with kIORegistryIterateRecursively)
// the entries below it (or above it, with kIORegistryIterateParents).
CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const io_name_t plane, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);
kern_return_t IORegistryEntrySetCFProperties(io_registry_entry_t entry, CFTypeRef properties);
kern_return_t IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef propertyName, CFTypeRef property);

// --- user-client connections ------------------------------------------------
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type, io_connect_t *connect);
kern_return_t IOServiceClose(io_connect_t connect);
kern_return_t IOConnectAddRef(io_connect_t connect);
kern_return_t IOConnectRelease(io_connect_t connect);
kern_return_t IOConnectGetService(io_connect_t connect, io_service_t *service);
kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port, uintptr_t reference);
kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_port_t intoTask, mach_vm_address_t *atAddress,
                                 mach_vm_size_t *ofSize, IOOptionBits options);
kern_return_t IOConnectUnmapMemory(io_connect_t connect, uint32_t memoryType, task_port_t fromTask, mach_vm_address_t atAddress);

// The 64-bit entry points: scalars are 64 bits wide.
kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t *input, uint32_t inputCnt, const void *inputStruct,
                                  size_t inputStructCnt, uint64_t *output, uint32_t *outputCnt, void *outputStruct, size_t *outputStructCnt);
kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector, const uint64_t *input, uint32_t inputCnt, uint64_t *output,
                                        uint32_t *outputCnt);
kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void *inputStruct, size_t inputStructCnt,
                                        void *outputStruct, size_t *outputStructCnt);

// The 32-bit era entry points: scalars are 32 bits wide and passed as
// variadic arguments (inputs as int, then outputs as int *, then the
// structure pointer).
kern_return_t IOConnectMethodScalarIScalarO(io_connect_t connect, unsigned int index, IOItemCount scalarInputCount,
                                            IOItemCount scalarOutputCount, ...);
kern_return_t IOConnectMethodScalarIStructureO(io_connect_t connect, unsigned int index, IOItemCount scalarInputCount,
                                               IOByteCount *structureSize, ...);
kern_return_t IOConnectMethodScalarIStructureI(io_connect_t connect, unsigned int index, IOItemCount scalarInputCount,
                                               IOByteCount structureSize, ...);
kern_return_t IOConnectMethodStructureIStructureO(io_connect_t connect, unsigned int index, IOItemCount structureInputSize,
                                                  IOByteCount *structureOutputSize, void *inputStructure, void *ouputStructure);

#ifdef __cplusplus
}
#endif
