/*
 * Hands out integer names for shared objects and counts the user references on each. Insert finds
 * or makes a slot, Lookup reads it, and ModRefs changes the count and removes the slot at zero;
 * Destroy goes through ModRefs as well. fSlots and fByIdentity change together under fMutex, so a
 * key in the second map leads to a slot in the first.
 */
#include "PortNames.h"

#include <vector>

namespace IOKitClient {

PortObject::~PortObject() = default;

PortNames &PortNames::Shared() {
    // Never destroyed: objects may be released from static destructors.
    static PortNames *table = new PortNames;
    return *table;
}

mach_port_name_t PortNames::Insert(std::shared_ptr<PortObject> object) {
    if (!object) return MACH_PORT_NULL;
    // An empty key skips both identity steps, so such an object gets a new name on each call.
    std::string key = object->IdentityKey();
    std::lock_guard<std::mutex> lock(fMutex);
    if (!key.empty()) {
        auto found = fByIdentity.find(key);
        if (found != fByIdentity.end()) {
            fSlots[found->second].refs += 1;
            return found->second;
        }
    }
    mach_port_name_t name = fNext;
    // The step of 0x10 keeps the low hex digit at 3: 0x1003, 0x1013, 0x1023.
    fNext += 0x10;
    if (fNext < 0x1003) fNext = 0x1003;  // wrapped: start over above the fixed names
    fSlots[name] = Slot{std::move(object), 1};
    if (!key.empty()) fByIdentity[key] = name;
    return name;
}

std::shared_ptr<PortObject> PortNames::Lookup(mach_port_name_t name) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto found = fSlots.find(name);
    return found == fSlots.end() ? nullptr : found->second.object;
}

// A refused change leaves the slot as it was: with 1 reference, a delta of -2 gives -1 and
// KERN_INVALID_VALUE.
kern_return_t PortNames::ModRefs(mach_port_name_t name, int delta) {
    std::shared_ptr<PortObject> gone;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto found = fSlots.find(name);
        if (found == fSlots.end()) return KERN_INVALID_NAME;
        Slot &slot = found->second;
        long refs = static_cast<long>(slot.refs) + delta;
        if (refs < 0) return KERN_INVALID_VALUE;
        if (refs > 0xFFFF) return KERN_UREFS_OVERFLOW;
        slot.refs = static_cast<mach_port_urefs_t>(refs);
        if (refs == 0) {
            // The object is moved out so that its hook and its destructor run after the lock is
            // released. The mutex is not recursive, so a hook that gives back another name would
            // otherwise block on it. IdentityKey does run under the lock and must not call into
            // the table.
            gone = std::move(slot.object);
            std::string key = gone->IdentityKey();
            if (!key.empty()) fByIdentity.erase(key);
            fSlots.erase(found);
        }
    }
    if (gone) gone->LastReferenceGone();
    return KERN_SUCCESS;
}

kern_return_t PortNames::GetRefs(mach_port_name_t name, mach_port_urefs_t *refs) const {
    if (!refs) return KERN_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(fMutex);
    auto found = fSlots.find(name);
    if (found == fSlots.end()) return KERN_INVALID_NAME;
    *refs = found->second.refs;
    return KERN_SUCCESS;
}

kern_return_t PortNames::Destroy(mach_port_name_t name) {
    mach_port_urefs_t refs = 0;
    kern_return_t result = GetRefs(name, &refs);
    if (result != KERN_SUCCESS) return result;
    // Giving back the full count, say -3 for 3 references, takes the same path to zero as ordinary
    // releases, hook included.
    return ModRefs(name, -static_cast<int>(refs));
}

std::size_t PortNames::Count() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fSlots.size();
}

}  // namespace IOKitClient
