// Registry calls: master port, objects, iterators, matching and properties.
#include <IOKit/IOKitLib.h>

#include <cstring>

#include "Client/Objects.h"
#include "Client/PropertyConversion.h"

using namespace IOKitClient;
using namespace CantorEmulator;

namespace {

// Copies at most 127 bytes, since io_name_t holds 128 and the last is kept for the terminator. A
// 200-byte name gives n = 127 and ends with out[127] = 0, while a 5-byte name ends at out[5]; the
// rest of the buffer is left as it was.
void CopyName(const std::string &text, char *out) {
    std::size_t n = std::min(text.size(), sizeof(io_name_t) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// A null plane counts as a wrong one, so callers pass their argument on without a check of their
// own.
bool IsServicePlane(const char *plane) { return plane && std::strcmp(plane, kIOServicePlane) == 0; }

// A caller that knows only ids, as the walk to the parents does, leaves classes empty. Both
// vectors are taken by value so that a reply's lists can be moved through without a copy.
io_iterator_t MakeIterator(const std::shared_ptr<Link> &link, std::vector<std::uint64_t> entries,
                           std::vector<EntryClasses> classes = {}) {
    return PortNames::Shared().Insert(std::make_shared<IteratorObject>(link, std::move(entries), std::move(classes)));
}

// The class a matching dictionary asks for, or "" when it asks for none.
std::string MatchedClass(CFDictionaryRef matching) {
    // The null test has to come first, because CFGetTypeID must not be given a null reference.
    if (!matching || CFGetTypeID(matching) != CFDictionaryGetTypeID()) return {};
    // The value is borrowed from the dictionary and not released here. It is valid only as long as
    // the dictionary, which is why the text is copied into a std::string.
    CFTypeRef value = CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey));
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return {};
    return CFStringToStdString(static_cast<CFStringRef>(value));
}

// The result only says whether the key was usable; the converted text comes back through the
// second argument. No reference is added to the key.
CFStringRef KeyText(CFStringRef key, std::string &text) {
    if (!key || CFGetTypeID(key) != CFStringGetTypeID()) return nullptr;
    text = CFStringToStdString(key);
    return key;
}

// Failure has two levels: an empty optional means the call itself failed, while a reply with found
// == false means that entry lacks the property. The id is separate from the entry so that a search
// can ask about relatives over the same link without making handles for them.
std::optional<PropertyReply> FetchProperty(const std::shared_ptr<EntryObject> &entry, std::uint64_t id, const std::string &key) {
    GetPropertyRequest request;
    request.entry = id;
    request.key = key;
    return entry->fLink->Call(request);
}

}  // namespace

extern "C" {

const mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;

kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t *masterPort) {
    if (!masterPort) return kIOReturnBadArgument;
    auto link = Session::Shared().Acquire();
    if (!link) return kIOReturnNotResponding;
    *masterPort = PortNames::Shared().Insert(std::make_shared<MasterPortObject>(link));
    return KERN_SUCCESS;
}

kern_return_t IOObjectRelease(io_object_t object) {
    if (object == IO_OBJECT_NULL) return kIOReturnBadArgument;
    // Any Mach error from ModRefs is turned into an IOKit code, so a stale or unknown name reads
    // as a bad argument.
    return PortNames::Shared().ModRefs(object, -1) == KERN_SUCCESS ? kIOReturnSuccess : kIOReturnBadArgument;
}

kern_return_t IOObjectRetain(io_object_t object) {
    if (object == IO_OBJECT_NULL) return kIOReturnBadArgument;
    return PortNames::Shared().ModRefs(object, +1) == KERN_SUCCESS ? kIOReturnSuccess : kIOReturnBadArgument;
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className) {
    if (!className) return kIOReturnBadArgument;
    auto any = PortNames::Shared().Lookup(object);
    if (!any) return kIOReturnBadArgument;
    // Only registry entries have a class to look up. Iterators and connections answer with a fixed
    // name, and the remaining kinds, such as a master port, are refused.
    switch (any->GetKind()) {
    case PortObject::Kind::RegistryEntry: {
        std::vector<std::string> chain;
        // The first name of the chain is reported as the object's own class. front() relies on
        // ClassChain leaving at least one name whenever it returns true.
        if (!std::static_pointer_cast<EntryObject>(any)->ClassChain(chain)) return kIOReturnNoDevice;
        CopyName(chain.front(), className);
        return kIOReturnSuccess;
    }
    case PortObject::Kind::Iterator:
        CopyName("IOUserIterator", className);
        return kIOReturnSuccess;
    case PortObject::Kind::Connection:
        CopyName("IOUserClient", className);
        return kIOReturnSuccess;
    default:
        return kIOReturnBadArgument;
    }
}

// Compares exactly with each name of the chain, so an object whose chain is A, B conforms to both
// A and B. False is also the answer when the handle is no entry or the chain cannot be had, so it
// does not prove that the class differs.
boolean_t IOObjectConformsTo(io_object_t object, const io_name_t className) {
    if (!className) return false;
    auto entry = LookupEntry(object);
    std::vector<std::string> chain;
    if (!entry || !entry->ClassChain(chain)) return false;
    for (const std::string &name : chain)
        if (name == className) return true;
    return false;
}

// Compares the handle values alone and sends no request; two null handles are equal.
boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject) { return object == anObject; }

io_object_t IOIteratorNext(io_iterator_t iterator) {
    auto it = LookupIterator(iterator);
    if (!it) return IO_OBJECT_NULL;
    std::vector<std::string> chain;
    // Kept apart from the call below because Next fills the chain, which must be complete before
    // it is moved on. The end of the list is not tested here: the id goes to NameForEntry as it
    // is, and the null that ends a caller's loop has to come from there.
    auto id = it->Next(&chain);
    return NameForEntry(it->fLink, id, std::move(chain));
}

void IOIteratorReset(io_iterator_t iterator) {
    if (auto it = LookupIterator(iterator)) it->Reset();
}

boolean_t IOIteratorIsValid(io_iterator_t iterator) {
    auto it = LookupIterator(iterator);
    // False covers both a handle that is no iterator and an iterator that was ended, as
    // EndNotifications does to those of a closed port.
    return it && !it->Ended();
}

// The caller owns the dictionary and normally hands it to a matching call, which releases it.
CFMutableDictionaryRef IOServiceMatching(const char *name) {
    if (!name) return nullptr;
    CFMutableDictionaryRef matching =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (!matching) return nullptr;
    // Fails when the name is not valid UTF-8; the half-built dictionary must then be released
    // here.
    CFStringRef className = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
    if (!className) {
        CFRelease(matching);
        return nullptr;
    }
    CFDictionarySetValue(matching, CFSTR(kIOProviderClassKey), className);
    // The dictionary's value callbacks have retained the string, so only the creator's own
    // reference goes.
    CFRelease(className);
    return matching;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching, io_iterator_t *existing) {
    // The class is copied out before the dictionary is released. That release comes ahead of every
    // early return because the call consumes one reference to the dictionary even when it fails; a
    // caller must not release it again.
    std::string className = MatchedClass(matching);
    if (matching) CFRelease(matching);
    if (!existing) return kIOReturnBadArgument;
    auto link = LinkForMasterPort(masterPort);
    if (!link) return kIOReturnNotResponding;
    if (className.empty()) return kIOReturnBadArgument;
    MatchServicesRequest request;
    request.className = className;
    // Finding no match is not an error here: the call still succeeds and hands out an iterator
    // over whatever list came back, empty or not.
    auto reply = link->Call(request);
    if (!reply) return kLinkGone;
    *existing = MakeIterator(link, std::move(reply->entries), std::move(reply->classes));
    return kIOReturnSuccess;
}

// Null stands for a failed call as well as for no match. The dictionary is consumed either way, by
// the call inside.
io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching) {
    io_iterator_t iterator = IO_OBJECT_NULL;
    if (IOServiceGetMatchingServices(masterPort, matching, &iterator) != kIOReturnSuccess) return IO_OBJECT_NULL;
    io_service_t first = IOIteratorNext(iterator);
    // The iterator is private to this function and would leak otherwise. The entry has its own
    // handle, which the caller must release.
    IOObjectRelease(iterator);
    return first;
}

io_registry_entry_t IORegistryGetRootEntry(mach_port_t masterPort) {
    return NameForEntry(LinkForMasterPort(masterPort), kRootEntry);
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name) {
    auto object = LookupEntry(entry);
    if (!object || !name) return kIOReturnBadArgument;
    GetEntryInfoRequest request;
    request.entry = object->fId;
    auto reply = object->fLink->Call(request);
    if (!reply) return kLinkGone;
    CopyName(reply->name, name);
    return kIOReturnSuccess;
}

// Answered from the handle's object without a request, so success does not show that the entry is
// still in the registry.
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t *entryID) {
    auto object = LookupEntry(entry);
    if (!object || !entryID) return kIOReturnBadArgument;
    *entryID = object->fId;
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const io_name_t plane, io_iterator_t *iterator) {
    // With options 0 neither the parents nor the recursive branch is taken, which leaves the
    // direct children.
    return IORegistryEntryCreateIterator(entry, plane, 0, iterator);
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t plane, io_registry_entry_t *parent) {
    auto object = LookupEntry(entry);
    if (!object || !parent || !IsServicePlane(plane)) return kIOReturnBadArgument;
    GetEntryInfoRequest request;
    request.entry = object->fId;
    auto reply = object->fLink->Call(request);
    if (!reply) return kLinkGone;
    // A parent id of 0 means there is none, so no handle is made and the output stays untouched.
    if (reply->parent == 0) return kIOReturnNoDevice;
    *parent = NameForEntry(object->fLink, reply->parent);
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const io_name_t plane, IOOptionBits options, io_iterator_t *iterator) {
    auto object = LookupEntry(entry);
    if (!object || !iterator || !IsServicePlane(plane)) return kIOReturnBadArgument;
    std::vector<std::uint64_t> entries;
    std::vector<EntryClasses> classes;
    if (options & kIORegistryIterateParents) {
        // Upwards: the parent, its parent, and so on (only the first without
        // the recursive option).
        std::uint64_t at = object->fId;
        // Takes one request per level and leaves out the starting entry. If entry 7 has parent 3,
        // 3 has parent 1 and 1 has parent 0, the recursive option yields 3, 1 and the plain one
        // yields 3. A failed request discards what was gathered so far.
        do {
            GetEntryInfoRequest request;
            request.entry = at;
            auto reply = object->fLink->Call(request);
            if (!reply) return kLinkGone;
            at = reply->parent;
            if (at) entries.push_back(at);
        } while (at && (options & kIORegistryIterateRecursively));
    } else if (options & kIORegistryIterateRecursively) {
        // Reached only without the parents option, which wins when both are set. One request
        // brings the whole subtree together with its classes.
        GetDescendantsRequest request;
        request.entry = object->fId;
        auto reply = object->fLink->Call(request);
        if (!reply) return kLinkGone;
        entries = std::move(reply->entries);
        classes = std::move(reply->classes);
    } else {
        GetChildrenRequest request;
        request.entry = object->fId;
        auto reply = object->fLink->Call(request);
        if (!reply) return kLinkGone;
        entries = std::move(reply->entries);
        classes = std::move(reply->classes);
    }
    *iterator = MakeIterator(object->fLink, std::move(entries), std::move(classes));
    return kIOReturnSuccess;
}

// Null covers a bad handle, a key that is no string, a failed call and a missing property alike. A
// value that is returned belongs to the caller.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator, IOOptionBits options) {
    auto object = LookupEntry(entry);
    std::string text;
    if (!object || !KeyText(key, text)) return nullptr;
    auto reply = FetchProperty(object, object->fId, text);
    if (!reply || !reply->found) return nullptr;
    return CreateCFValue(reply->value);
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef *properties, CFAllocatorRef allocator,
                                                IOOptionBits options) {
    auto object = LookupEntry(entry);
    if (!object || !properties) return kIOReturnBadArgument;
    GetPropertiesRequest request;
    request.entry = object->fId;
    auto reply = object->fLink->Call(request);
    if (!reply) return kLinkGone;
    if (!reply->found) return kIOReturnNoDevice;
    // The type check cannot tell a mutable dictionary from an immutable one, so the cast below
    // relies on CreateCFValue building dictionaries as mutable. A value of another type is
    // released, since nobody else would own it.
    CFTypeRef value = CreateCFValue(reply->value);
    if (!value || CFGetTypeID(value) != CFDictionaryGetTypeID()) {
        if (value) CFRelease(value);
        return kIOReturnNoMemory;
    }
    *properties = static_cast<CFMutableDictionaryRef>(const_cast<void *>(value));
    return kIOReturnSuccess;
}

CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const io_name_t plane, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options) {
    auto object = LookupEntry(entry);
    std::string text;
    if (!object || !KeyText(key, text) || !IsServicePlane(plane)) return nullptr;
    auto own = FetchProperty(object, object->fId, text);
    // A failed call ends the search, whereas a property that is merely missing lets it go on to
    // the relatives.
    if (!own) return nullptr;
    if (own->found) return CreateCFValue(own->value);
    // The parents option has no effect by itself: without the recursive one only the entry's own
    // properties count.
    if (!(options & kIORegistryIterateRecursively)) return nullptr;
    std::vector<std::uint64_t> order;
    if (options & kIORegistryIterateParents) {
        std::uint64_t at = object->fId;
        // Collects the ancestors nearest first, so with parents 3 and then 1 the value of 3 wins
        // if both have the key. A failed request stops the climb just as the root does, and the
        // ancestors found by then are still searched.
        while (true) {
            GetEntryInfoRequest request;
            request.entry = at;
            auto reply = object->fLink->Call(request);
            if (!reply || reply->parent == 0) break;
            at = reply->parent;
            order.push_back(at);
        }
    } else {
        GetDescendantsRequest request;
        request.entry = object->fId;
        auto reply = object->fLink->Call(request);
        if (!reply) return nullptr;
        order = std::move(reply->entries);
    }
    // Costs up to one request per entry, and the first hit in list order decides.
    for (std::uint64_t id : order) {
        auto reply = FetchProperty(object, id, text);
        if (!reply) return nullptr;
        if (reply->found) return CreateCFValue(reply->value);
    }
    return nullptr;
}

kern_return_t IORegistryEntrySetCFProperties(io_registry_entry_t entry, CFTypeRef properties) {
    auto object = LookupEntry(entry);
    if (!object) return kIOReturnBadArgument;
    // Converted before anything is sent, so a value that cannot be represented is refused without
    // reaching the emulator.
    auto value = MakePropertyValue(properties);
    if (!value) return kIOReturnBadArgument;
    SetPropertiesRequest request;
    request.entry = object->fId;
    request.properties = std::move(*value);
    auto reply = object->fLink->Call(request);
    // A lost link and a refusal are kept apart: with a reply, the caller gets the result that the
    // other side gave.
    return reply ? reply->result : kLinkGone;
}

kern_return_t IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef propertyName, CFTypeRef property) {
    if (!propertyName || !property) return kIOReturnBadArgument;
    const void *keys[] = {propertyName};
    const void *values[] = {property};
    // Wraps the single pair in a dictionary so that both setters share one path. The dictionary
    // retains key and value for itself, and the caller's references are unchanged once it is
    // released.
    CFDictionaryRef dict = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (!dict) return kIOReturnNoMemory;
    kern_return_t result = IORegistryEntrySetCFProperties(entry, dict);
    CFRelease(dict);
    return result;
}

}  // extern "C"
