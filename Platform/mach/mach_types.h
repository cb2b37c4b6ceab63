// Mach port names and the task's own port. A name is a per-process number
// that stands for a right; user references on it add up and are given back
// one at a time.
#pragma once
#include <stdint.h>

typedef uint32_t natural_t;
typedef int32_t integer_t;
typedef int boolean_t;
typedef natural_t mach_port_name_t;
typedef natural_t mach_port_t;
typedef natural_t mach_port_right_t;
typedef natural_t mach_port_urefs_t;
typedef integer_t mach_port_delta_t;
typedef mach_port_t task_t;
typedef mach_port_t task_port_t;
typedef mach_port_t ipc_space_t;
typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;

#define MACH_PORT_NULL ((mach_port_t)0)
#define MACH_PORT_DEAD ((mach_port_t)~0U)
#define MACH_PORT_VALID(name) (((name) != MACH_PORT_NULL) && ((name) != MACH_PORT_DEAD))

enum {
    MACH_PORT_RIGHT_SEND = 0,
    MACH_PORT_RIGHT_RECEIVE = 1,
    MACH_PORT_RIGHT_SEND_ONCE = 2,
    MACH_PORT_RIGHT_PORT_SET = 3,
    MACH_PORT_RIGHT_DEAD_NAME = 4,
};
