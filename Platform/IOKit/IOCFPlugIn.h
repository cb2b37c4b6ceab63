// Plug-in interfaces for services: a COM-style object whose first member is
// a pointer to its function table. IOCreatePlugInInterfaceForService hands
// out an IOCFPlugInInterface **; QueryInterface yields the service's own
// interfaces (the USB device and interface tables of <IOKit/usb/IOUSBLib.h>).
#pragma once
#include <MacTypes.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFUUID.h>
#include <IOKit/IOKitLib.h>

// The COM basics of plug-in interfaces.
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void *LPVOID;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0x00000000)
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_POINTER ((HRESULT)0x80004003)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)

#define IUNKNOWN_C_GUTS                                                       \
    void *_reserved;                                                          \
    HRESULT (*QueryInterface)(void *thisPointer, REFIID iid, LPVOID *ppv);    \
    ULONG (*AddRef)(void *thisPointer);                                       \
    ULONG (*Release)(void *thisPointer)

// C244E858-109C-11D4-91D4-0050E4C6426F
#define kIOCFPlugInInterfaceID                                                                                                      \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0xC2, 0x44, 0xE8, 0x58, 0x10, 0x9C, 0x11, 0xD4, 0x91, 0xD4, 0x00, 0x50, 0xE4, 0xC6, 0x42, \
                                   0x6F)

typedef struct IOCFPlugInInterfaceStruct {
    IUNKNOWN_C_GUTS;
    UInt32 version;
    UInt32 revision;
    IOReturn (*Probe)(void *thisPointer, CFDictionaryRef propertyTable, io_service_t service, SInt32 *order);
    IOReturn (*Start)(void *thisPointer, CFDictionaryRef propertyTable, io_service_t service);
    IOReturn (*Stop)(void *thisPointer);
} IOCFPlugInInterface;

#ifdef __cplusplus
extern "C" {
#endif

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface ***theInterface, SInt32 *theScore);
kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface **interface);

#ifdef __cplusplus
}
#endif
