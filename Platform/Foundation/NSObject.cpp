/*
 * Implements the atomic reference count, whose last release runs dealloc.
 */
#include <Foundation/NSObject.h>
#include <Foundation/NSAutoreleasePool.h>

#include <cstdio>
#include <cstdlib>

NSObject::~NSObject() = default;

NSObject *NSObject::retain() {
    fRetainCount.fetch_add(1, std::memory_order_relaxed);
    return this;
}

void NSObject::release() {
    // fetch_sub answers the count before the decrement, so 1 means the last reference. acq_rel
    // makes other threads' earlier writes visible before teardown.
    long before = fRetainCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        dealloc();
    } else if (before <= 0) {
        std::fprintf(stderr, "Foundation: release of a deallocated object %p\n", static_cast<void *>(this));
        std::abort();
    }
}

NSObject *NSObject::autorelease() {
    NSAutoreleasePool::addObject(this);
    return this;
}

void NSObject::dealloc() { delete this; }
