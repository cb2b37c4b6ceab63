// Handle and count types of the IOKit client. Every handle is a Mach port
// name of this process.
#pragma once
#include <MacTypes.h>
#include <mach/mach_types.h>
#include <IOKit/IOReturn.h>

typedef mach_port_t io_object_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_enumerator_t;

typedef char io_name_t[128];
typedef char io_string_t[512];

typedef UInt32 IOOptionBits;
// The counts of the 32-bit era entry points.
typedef UInt32 IOItemCount;
typedef UInt32 IOByteCount;

#define IO_OBJECT_NULL ((io_object_t)0)

enum { kIOMapAnywhere = 0x00000001 };
