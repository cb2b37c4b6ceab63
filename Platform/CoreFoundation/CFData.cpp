/*
 * Stores a byte buffer in a reference-counted object, with one structure serving both the
 * immutable and the mutable kind; the isMutable flag tells them apart. Public reads pass through
 * D, which checks the type, and changes through MD, which also checks the flag. The allocator and
 * capacity arguments have no effect here.
 */
#include "CFInternal.h"

#include <cstring>

struct __CFData : cf::Object {
    __CFData() : Object(cf::kTypeData) {}
    bool Equal(const Object *o) const override { return bytes == static_cast<const __CFData *>(o)->bytes; }
    // Covers the bytes themselves, so buffers that Equal accepts hash alike.
    CFHashCode Hash() const override { return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size())); }
    std::string Describe() const override { return "<CFData " + std::to_string(bytes.size()) + " bytes>"; }
    std::vector<UInt8> bytes;
};

static const __CFData *D(CFDataRef d, const char *fn) {
    cf::RequireType(d, cf::kTypeData, fn);
    return d;
}
static __CFData *MD(CFMutableDataRef d, const char *fn) {
    cf::RequireType(d, cf::kTypeData, fn);
    cf::RequireMutable(d, fn);
    return d;
}

CFDataRef cf::MakeData(std::vector<UInt8> bytes) {
    auto *d = new __CFData;
    d->bytes = std::move(bytes);
    return d;
}

extern "C" {

CFTypeID CFDataGetTypeID(void) { return cf::kTypeData; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8 *bytes, CFIndex length) {
    // A null pointer is accepted only with length 0, which gives an empty object.
    if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
    auto *d = new __CFData;
    d->bytes.assign(bytes, bytes + length);
    return d;
}

CFDataRef CFDataCreateCopy(CFAllocatorRef alloc, CFDataRef theData) {
    auto *src = D(theData, "CFDataCreateCopy");
    // An immutable source cannot change, so one more reference to it serves as the copy. A mutable
    // one must be duplicated.
    if (!src->isMutable) return static_cast<CFDataRef>(CFRetain(theData));
    return CFDataCreate(alloc, src->bytes.data(), static_cast<CFIndex>(src->bytes.size()));
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex) {
    auto *d = new __CFData;
    d->isMutable = true;
    return d;
}

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFDataRef theData) {
    auto *d = CFDataCreateMutable(alloc, capacity);
    d->bytes = D(theData, "CFDataCreateMutableCopy")->bytes;
    return d;
}

CFIndex CFDataGetLength(CFDataRef theData) { return static_cast<CFIndex>(D(theData, "CFDataGetLength")->bytes.size()); }
// The pointer reaches into the vector, so it must be fetched again after the length changes.
const UInt8 *CFDataGetBytePtr(CFDataRef theData) { return D(theData, "CFDataGetBytePtr")->bytes.data(); }
UInt8 *CFDataGetMutableBytePtr(CFMutableDataRef theData) { return MD(theData, "CFDataGetMutableBytePtr")->bytes.data(); }

void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8 *buffer) {
    auto *d = D(theData, "CFDataGetBytes");
    // The end of the range may equal the size: for 10 bytes, {4, 6} is accepted and {5, 6} is
    // fatal.
    if (range.location < 0 || range.length < 0 || static_cast<size_t>(range.location + range.length) > d->bytes.size())
        cf::Fatal("CFDataGetBytes", "range out of bounds");
    std::memcpy(buffer, d->bytes.data() + range.location, static_cast<size_t>(range.length));
}

// Growing fills the new bytes with zero, and shrinking drops the tail.
void CFDataSetLength(CFMutableDataRef theData, CFIndex length) { MD(theData, "CFDataSetLength")->bytes.resize(static_cast<size_t>(length), 0); }

void CFDataAppendBytes(CFMutableDataRef theData, const UInt8 *bytes, CFIndex length) {
    auto *d = MD(theData, "CFDataAppendBytes");
    // The source must not lie inside this object's own buffer, since insert may move it.
    d->bytes.insert(d->bytes.end(), bytes, bytes + length);
}

}  // extern "C"
