// The Mach port calls over the client's name table. Every name but a
// data-queue port carries a send right; a data-queue port is a receive right.
#include <mach/mach.h>

#include "Client/PortNames.h"

using namespace IOKitClient;

namespace {

// The one place that decides which right a name carries: kinds other than NotificationPort are
// treated as send rights.
bool IsReceiveRight(const std::shared_ptr<PortObject> &object) { return object->GetKind() == PortObject::Kind::NotificationPort; }

}  // namespace

extern "C" {

mach_port_t mach_task_self(void) { return kTaskSelfName; }

kern_return_t mach_port_get_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right, mach_port_urefs_t *refs) {
    if (task != kTaskSelfName) return KERN_INVALID_TASK;
    if (!refs) return KERN_INVALID_ARGUMENT;
    // The right is checked before the name, so an out-of-range right gives KERN_INVALID_VALUE even
    // for an unknown name.
    if (right > MACH_PORT_RIGHT_DEAD_NAME) return KERN_INVALID_VALUE;
    auto object = PortNames::Shared().Lookup(name);
    if (!object) return KERN_INVALID_NAME;
    if (right == MACH_PORT_RIGHT_SEND) {
        // Asking about a right that the name does not carry is no error: the count is 0 and the
        // call succeeds.
        if (IsReceiveRight(object)) {
            *refs = 0;
            return KERN_SUCCESS;
        }
        return PortNames::Shared().GetRefs(name, refs);
    }
    if (right == MACH_PORT_RIGHT_RECEIVE) {
        *refs = IsReceiveRight(object) ? 1 : 0;
        return KERN_SUCCESS;
    }
    *refs = 0;
    return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name) {
    if (task != kTaskSelfName) return KERN_INVALID_TASK;
    auto object = PortNames::Shared().Lookup(name);
    if (!object) return KERN_INVALID_NAME;
    // Deallocation applies to send rights; a receive right is given up through mach_port_mod_refs
    // with -1 or mach_port_destroy.
    if (IsReceiveRight(object)) return KERN_INVALID_RIGHT;
    return PortNames::Shared().ModRefs(name, -1);
}

kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right, mach_port_delta_t delta) {
    if (task != kTaskSelfName) return KERN_INVALID_TASK;
    auto object = PortNames::Shared().Lookup(name);
    if (!object) return KERN_INVALID_NAME;
    bool receive = IsReceiveRight(object);
    if (right == MACH_PORT_RIGHT_RECEIVE) {
        if (!receive) return KERN_INVALID_RIGHT;
        if (delta == 0) return KERN_SUCCESS;
        // A receive right has a single reference, so -1 is the only real change, and it removes
        // the name altogether.
        if (delta != -1) return KERN_INVALID_VALUE;
        return PortNames::Shared().Destroy(name);
    }
    // Send rights take any delta here and leave its limits to ModRefs.
    if (right != MACH_PORT_RIGHT_SEND || receive) return KERN_INVALID_RIGHT;
    return PortNames::Shared().ModRefs(name, delta);
}

kern_return_t mach_port_destroy(ipc_space_t task, mach_port_name_t name) {
    if (task != kTaskSelfName) return KERN_INVALID_TASK;
    // Works for both kinds of right and does not look at the reference count.
    return PortNames::Shared().Destroy(name);
}

}  // extern "C"
