/*
 * Turns null objects and false results into coreFoundationUnknownErr, so CoreFoundation calls fit
 * into a chain of OSStatus checks.
 */
#include "MoreCFQ.h"

#include "MoreAssert.h"

OSStatus CFQError(const void *cfObject) { return cfObject ? 0 : coreFoundationUnknownErr; }

OSStatus CFQErrorBoolean(Boolean shouldBeTrue) { return shouldBeTrue ? 0 : coreFoundationUnknownErr; }

void CFQRelease(CFTypeRef cf) {
    if (cf) CFRelease(cf);
}

OSStatus CFQArrayCreateMutable(CFMutableArrayRef *result) {
    MoreAssertQ(result != nullptr);
    MoreAssertQ(*result == nullptr);
    *result = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    // On failure *result is null, which CFQRelease accepts.
    return CFQError(*result);
}
