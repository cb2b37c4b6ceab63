/*
 * Manages the lifetime of Core Foundation objects and answers generic questions about them. Retain
 * and release adjust an atomic count in cf::Object, and the last release deletes the object;
 * equality, hashing and description are passed on to the object itself. Autorelease instead queues
 * a release on a per-thread stack, where each pool is a mark and draining runs what lies above it.
 * A pool must therefore be pushed before anything is autoreleased, and drained on the same thread.
 */
#include "CFInternal.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace cf {

std::string Object::Describe() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<CFType %lu %p>", static_cast<unsigned long>(typeID), static_cast<const void *>(this));
    return buf;
}

void Fatal(const char *function, const char *what) {
    std::fprintf(stderr, "CoreFoundation: %s: %s\n", function, what);
    std::abort();
}

void RequireType(CFTypeRef cf, CFTypeID type, const char *function) {
    if (cf == nullptr) Fatal(function, "null object");
    if (Obj(cf)->typeID != type) Fatal(function, "object of the wrong type");
}

// Reads the object without a null check, so RequireType or an equivalent test has to come first.
void RequireMutable(CFTypeRef cf, const char *function) {
    if (!Obj(cf)->isMutable) Fatal(function, "attempt to mutate an immutable object");
}

}  // namespace cf

namespace {
struct Null : cf::Object {
    // Immortal because gNull has static storage; a count that reached zero would make CFRelease
    // delete it.
    Null() : Object(cf::kTypeNull) { immortal = true; }
    std::string Describe() const override { return "<CFNull>"; }
};
Null gNull;

struct Allocator {};
Allocator gSystemAllocator;
}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorSystemDefault = reinterpret_cast<CFAllocatorRef>(&gSystemAllocator);
const CFNullRef kCFNull = reinterpret_cast<CFNullRef>(static_cast<cf::Object *>(&gNull));
CFTypeID CFNullGetTypeID(void) { return cf::kTypeNull; }

CFTypeRef CFRetain(CFTypeRef cf) {
    if (cf == nullptr) cf::Fatal("CFRetain", "null object");
    auto *o = cf::MutObj(cf);
    // Relaxed order is enough, since the caller already holds a reference and nothing is published
    // by the increment.
    if (!o->immortal) o->retainCount.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (cf == nullptr) cf::Fatal("CFRelease", "null object");
    auto *o = cf::MutObj(cf);
    if (o->immortal) return;
    // fetch_sub returns the old value, so 1 marks the last reference. The acquire-release order
    // makes other threads' earlier writes visible before the delete.
    if (o->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
    auto *o = cf::Obj(cf);
    return o->immortal ? 0x7fffffff : o->retainCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf::Obj(cf)->typeID; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    // Two nulls compare equal here. The type check below means Equal is called only with an object
    // of the same type id.
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    auto *oa = cf::Obj(a), *ob = cf::Obj(b);
    if (oa->typeID != ob->typeID) return false;
    return oa->Equal(ob);
}

CFHashCode CFHash(CFTypeRef cf) { return cf::Obj(cf)->Hash(); }

CFStringRef CFCopyDescription(CFTypeRef cf) {
    if (cf == nullptr) return nullptr;
    return cf::MakeString(cf::Obj(cf)->Describe());
}

CFStringRef CFCopyTypeIDDescription(CFTypeID typeID) {
    static const char *const names[] = {"",       "CFString",     "CFNumber",   "CFBoolean",          "CFData",
                                        "CFArray", "CFDictionary", "CFURL",      "CFBundle",           "CFNull",
                                        "CFRunLoop", "CFRunLoopSource", "CFRunLoopTimer", "CFFileDescriptor", "CFUUID", "CFDate"};
    // The table is indexed by type id, so it needs an entry at the matching position for each id
    // below kTypeCount.
    if (typeID == 0 || typeID >= cf::kTypeCount) return nullptr;
    return cf::MakeString(names[typeID]);
}

void CFShow(CFTypeRef obj) {
    std::string text = obj ? cf::Obj(obj)->Describe() : "(null)";
    std::fprintf(stderr, "%s\n", text.c_str());
}

// Autorelease support: a per-thread stack of pending releases; pools mark
// positions in it (see NSAutoreleasePool).
}

namespace cf {
struct PendingRelease {
    void (*release)(void *);
    void *object;
};
thread_local std::vector<PendingRelease> tPending;
thread_local std::vector<std::size_t> tPoolMarks;
}  // namespace cf

extern "C" {
// Platform-internal entry points used by Foundation's pools.
void __CFAutoreleasePush(void (*release)(void *), void *object) {
    if (cf::tPoolMarks.empty()) {
        std::fprintf(stderr, "CoreFoundation: object autoreleased with no pool in place - just leaking\n");
        return;
    }
    cf::tPending.push_back({release, object});
}
std::size_t __CFAutoreleasePoolPush(void) {
    // The mark is the pending count at this moment. The returned depth starts at 1 and is the
    // value to pass to the drain: with pools 1 to 3 open, draining 2 closes 3, then 2, and leaves
    // 1.
    cf::tPoolMarks.push_back(cf::tPending.size());
    return cf::tPoolMarks.size();
}
void __CFAutoreleasePoolDrain(std::size_t depth) {
    // Draining a pool drains every pool opened inside it, too.
    while (cf::tPoolMarks.size() >= depth && !cf::tPoolMarks.empty()) {
        std::size_t mark = cf::tPoolMarks.back();
        while (cf::tPending.size() > mark) {
            // Released oldest first, as pools do; releases may autorelease more.
            std::vector<cf::PendingRelease> batch(cf::tPending.begin() + static_cast<long>(mark), cf::tPending.end());
            // The batch is copied out and the stack cut back first, because a release may push
            // onto tPending and reallocate it. The loop repeats until nothing is left above the
            // mark.
            cf::tPending.resize(mark);
            for (auto &p : batch) p.release(p.object);
        }
        // Popped only after its releases, so that objects autoreleased by them still find a pool
        // in place.
        cf::tPoolMarks.pop_back();
    }
}
std::size_t __CFAutoreleasePoolDepth(void) { return cf::tPoolMarks.size(); }

static void ReleaseCF(void *object) { CFRelease(object); }
CFTypeRef CFAutorelease(CFTypeRef cf) {
    if (cf == nullptr) cf::Fatal("CFAutorelease", "null object");
    __CFAutoreleasePush(ReleaseCF, const_cast<void *>(cf));
    return cf;
}
}
