/*
 * Keeps one shared object for each distinct 16-byte UUID and converts between the object, its
 * bytes and its text form. Both ways of making a UUID end in CFUUIDCreateFromUUIDBytes, which
 * looks the bytes up in a mutex-guarded table and adds an object only when none is there. Entries
 * are never removed, so the table grows with the number of distinct UUIDs.
 */
#include "CFInternal.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

struct __CFUUID : cf::Object {
    __CFUUID() : Object(cf::kTypeUUID) {}
    bool Equal(const Object *o) const override { return std::memcmp(&bytes, &static_cast<const __CFUUID *>(o)->bytes, 16) == 0; }
    CFHashCode Hash() const override {
        // Takes the leading bytes as the hash, so equal UUIDs hash alike.
        CFHashCode h;
        std::memcpy(&h, &bytes, sizeof h);
        return h;
    }
    std::string Describe() const override {
        CFStringRef s = CFUUIDCreateString(nullptr, this);
        std::string t = cf::StringText(s);
        CFRelease(s);
        return t;
    }
    CFUUIDBytes bytes{};
};

namespace {
// An array has the ordering that std::map needs; the plain C struct has none.
std::array<UInt8, 16> Key(const CFUUIDBytes &b) {
    std::array<UInt8, 16> k;
    std::memcpy(k.data(), &b, 16);
    return k;
}
}  // namespace

extern "C" {

CFTypeID CFUUIDGetTypeID(void) { return cf::kTypeUUID; }

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
    static std::mutex mutex;
    static auto *table = new std::map<std::array<UInt8, 16>, __CFUUID *>;
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] inserts a null pointer for bytes not seen before, which marks the slot to fill.
    // The lock covers both steps, so two threads cannot create the same UUID twice.
    auto &slot = (*table)[Key(bytes)];
    if (slot == nullptr) {
        slot = new __CFUUID;
        slot->bytes = bytes;
        slot->immortal = true;  // uniqued: the same bytes always give the same object
    }
    return slot;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7,
                                         UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15) {
    CFUUIDBytes b = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    return CFUUIDCreateFromUUIDBytes(alloc, b);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
    cf::RequireType(uuid, cf::kTypeUUID, "CFUUIDGetUUIDBytes");
    return uuid->bytes;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
    const UInt8 *b = reinterpret_cast<const UInt8 *>(&uuid->bytes);
    // The text takes 32 hex digits, 4 hyphens and the terminator, 37 bytes in all.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                  b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return cf::MakeString(buf);
}

}  // extern "C"
