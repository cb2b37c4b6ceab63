// The per-process Mach name table of the IOKit client: every handle the
// client hands out (master port, registry entries, iterators, connections,
// notification ports) is a name here with a count of user references.
// One object has one name for as long as it has references, so the same
// registry entry always comes back under the same name and its references
// add up. Names are never reused within a process.
#pragma once
#include <mach/mach.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace IOKitClient {

// What a name stands for. Objects are shared: a call that looked one up keeps
// it alive while another thread gives back the last reference.
class PortObject {
public:
    enum class Kind { MasterPort, RegistryEntry, Iterator, Connection, NotificationPort, PlugIn };
    explicit PortObject(Kind kind) : fKind(kind) {}
    virtual ~PortObject();
    Kind GetKind() const { return fKind; }
    // A key that makes the same thing come back under the same name
    // ("" for objects that are always new).
    virtual std::string IdentityKey() const { return {}; }
    // Runs once, when the last user reference goes (outside the table lock).
    virtual void LastReferenceGone() {}

private:
    Kind fKind;
};

class PortNames {
public:
    static PortNames &Shared();

    // The name for the object (one user reference added). When an object with
    // the same identity already has a name, that name gets the reference and
    // the given object is dropped.
    mach_port_name_t Insert(std::shared_ptr<PortObject> object);
    std::shared_ptr<PortObject> Lookup(mach_port_name_t name) const;
    template <class T>
    std::shared_ptr<T> LookupAs(mach_port_name_t name, PortObject::Kind kind) const {
        auto object = Lookup(name);
        if (!object || object->GetKind() != kind) return nullptr;
        return std::static_pointer_cast<T>(std::move(object));
    }
    // Adds (delta > 0) or gives back (delta < 0) references; the name goes when
    // none is left.
    kern_return_t ModRefs(mach_port_name_t name, int delta);
    kern_return_t GetRefs(mach_port_name_t name, mach_port_urefs_t *refs) const;
    // Takes the name away whatever its count.
    kern_return_t Destroy(mach_port_name_t name);
    // Names currently in use (tests read it to find leaks).
    std::size_t Count() const;

private:
    struct Slot {
        std::shared_ptr<PortObject> object;
        mach_port_urefs_t refs = 0;
    };
    mutable std::mutex fMutex;
    std::unordered_map<mach_port_name_t, Slot> fSlots;
    std::unordered_map<std::string, mach_port_name_t> fByIdentity;
    mach_port_name_t fNext = 0x1003;
};

// The name mach_task_self answers; it is not in the table.
constexpr mach_port_t kTaskSelfName = 0x103;

}  // namespace IOKitClient
