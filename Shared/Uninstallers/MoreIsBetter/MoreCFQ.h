// Small CoreFoundation helpers of the helper-tool kit.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN
OSStatus CFQError(const void *cfObject);
OSStatus CFQErrorBoolean(Boolean shouldBeTrue);
void CFQRelease(CFTypeRef cf);
OSStatus CFQArrayCreateMutable(CFMutableArrayRef *result);
CF_EXTERN_C_END
