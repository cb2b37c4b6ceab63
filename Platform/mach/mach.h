// The Mach port calls the system makes. Names are kept by the IOKit client
// library (one table per process), so registry objects, iterators,
// connections and notification ports share one name space.
#pragma once
#include <mach/kern_return.h>
#include <mach/mach_types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The task's own port; never needs to be given back.
mach_port_t mach_task_self(void);
#define mach_task_self_ mach_task_self()

// User references this task holds on the right of the given type.
kern_return_t mach_port_get_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right, mach_port_urefs_t *refs);
// Gives back one user reference of a send right; the name goes when none is left.
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);
// Adds (delta > 0) or gives back (delta < 0) user references of a right.
kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right, mach_port_delta_t delta);
// Destroys every right the name stands for.
kern_return_t mach_port_destroy(ipc_space_t task, mach_port_name_t name);

#ifdef __cplusplus
}
#endif
