/*
 * Ties a pool object to the CF autorelease stack: init pushes a pool and keeps its mark, and drain
 * hands that mark back.
 */
#include <Foundation/NSAutoreleasePool.h>

#include "../CoreFoundation/CFAutorelease.h"

NSAutoreleasePool *NSAutoreleasePool::init() {
    fMark = __CFAutoreleasePoolPush();
    return this;
}

void NSAutoreleasePool::drain() {
    // A zero mark means nothing to drain, so dealloc after an explicit drain is harmless.
    if (fMark != 0) __CFAutoreleasePoolDrain(fMark);
    fMark = 0;
}

void NSAutoreleasePool::dealloc() {
    drain();
    NSObject::dealloc();
}

static void ReleaseObject(void *object) { static_cast<NSObject *>(object)->release(); }

void NSAutoreleasePool::addObject(NSObject *object) { __CFAutoreleasePush(ReleaseObject, object); }

std::size_t NSAutoreleasePool::poolDepth() { return __CFAutoreleasePoolDepth(); }
