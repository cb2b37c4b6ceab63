#pragma once
#include <CoreFoundation/CFBase.h>
CF_EXTERN_C_BEGIN
// Marker for "the current application's domain".
extern const CFStringRef kCFPreferencesCurrentApplication;
CF_EXTERN_C_END
