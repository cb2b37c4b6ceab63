// The USB family's user-space interfaces: a device (IOUSBDeviceInterface187)
// and an interface of a device (IOUSBInterfaceInterface183), obtained from a
// plug-in of the matching user-client type with QueryInterface.
#pragma once
#include <IOKit/IOCFPlugIn.h>

#define kIOUSBDeviceClassName "IOUSBDevice"
#define kIOUSBInterfaceClassName "IOUSBInterface"

#define kUSBVendorID "idVendor"
#define kUSBProductID "idProduct"
#define kUSBDevicePropertyLocationID "locationID"
#define kUSBDeviceReleaseNumber "bcdDevice"

// 9DC7B780-9EC0-11D4-A54F-000A27052861
#define kIOUSBDeviceUserClientTypeID                                                                                                \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x9D, 0xC7, 0xB7, 0x80, 0x9E, 0xC0, 0x11, 0xD4, 0xA5, 0x4F, 0x00, 0x0A, 0x27, 0x05, 0x28, \
                                   0x61)
// 2D9786C6-9EF3-11D4-AD51-000A27052861
#define kIOUSBInterfaceUserClientTypeID                                                                                             \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x2D, 0x97, 0x86, 0xC6, 0x9E, 0xF3, 0x11, 0xD4, 0xAD, 0x51, 0x00, 0x0A, 0x27, 0x05, 0x28, \
                                   0x61)
// 3C9EE1EB-2402-11B2-8E7E-000A27801E86
#define kIOUSBDeviceInterfaceID187                                                                                                  \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x3C, 0x9E, 0xE1, 0xEB, 0x24, 0x02, 0x11, 0xB2, 0x8E, 0x7E, 0x00, 0x0A, 0x27, 0x80, 0x1E, \
                                   0x86)
// 1C438356-74C4-11D5-92E6-000A27801E86
#define kIOUSBInterfaceInterfaceID183                                                                                               \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x1C, 0x43, 0x83, 0x56, 0x74, 0xC4, 0x11, 0xD5, 0x92, 0xE6, 0x00, 0x0A, 0x27, 0x80, 0x1E, \
                                   0x86)

typedef struct IOUSBDeviceStruct187 {
    IUNKNOWN_C_GUTS;
    IOReturn (*GetDeviceVendor)(void *self, UInt16 *devVendor);
    IOReturn (*GetDeviceProduct)(void *self, UInt16 *devProduct);
    IOReturn (*GetDeviceReleaseNumber)(void *self, UInt16 *devRelNum);
    IOReturn (*GetLocationID)(void *self, UInt32 *locationID);
    // kIOReturnExclusiveAccess while another client holds the device open.
    IOReturn (*USBDeviceOpen)(void *self);
    IOReturn (*USBDeviceClose)(void *self);
    // The device leaves the registry and comes back as a new entry.
    IOReturn (*USBDeviceReEnumerate)(void *self, UInt32 options);
} IOUSBDeviceInterface187;

typedef struct IOUSBInterfaceStruct183 {
    IUNKNOWN_C_GUTS;
    IOReturn (*USBInterfaceOpen)(void *self);
    IOReturn (*USBInterfaceClose)(void *self);
    IOReturn (*GetInterfaceNumber)(void *self, UInt8 *intfNumber);
    // The device the interface belongs to, with one reference for the caller.
    IOReturn (*GetDevice)(void *self, io_service_t *device);
} IOUSBInterfaceInterface183;
