/*
 * Declares the UUID object, its 16-byte value form and the calls that convert between them and to
 * text.
 */
#pragma once
#include <CoreFoundation/CFBase.h>
CF_EXTERN_C_BEGIN
typedef const struct __CFUUID *CFUUIDRef;
typedef struct {
    // Bytes stand in the order they are printed: byte0 gives the first two hex digits, byte15 the
    // last two.
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7, byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;
CFTypeID CFUUIDGetTypeID(void);
// Constant UUIDs are interned: the same bytes give the same object.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3, UInt8 byte4, UInt8 byte5,
                                         UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9, UInt8 byte10, UInt8 byte11, UInt8 byte12,
                                         UInt8 byte13, UInt8 byte14, UInt8 byte15);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
// Uppercase hex in 8-4-4-4-12 groups; the caller releases the string.
CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);
CF_EXTERN_C_END
