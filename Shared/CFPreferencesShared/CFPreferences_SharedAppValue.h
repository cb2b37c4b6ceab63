// The machine-wide settings file of a settings domain: one property-list file
// that the boot-time service and every account's preference pane share.
// Naming and argument order follow the platform's per-user preference calls;
// Copy functions hand the caller one reference, Set functions keep nothing.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN

// The value under the key, or none (none key, no location, missing or
// unreadable file, root not a dictionary, key absent).
CFPropertyListRef CFPreferences_CopySharedAppValue(CFStringRef key, CFStringRef applicationID);

// One read-modify-write of the whole file; a none value removes the key.
// True when the file was written.
Boolean CFPreferences_SetSharedAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID);

// The whole file as a dictionary whose containers and leaves are mutable; an
// empty mutable dictionary when the file is missing or unusable; none only
// when the location cannot be derived.
CFMutableDictionaryRef CFPreferences_CopySharedPrefsDictionary(CFStringRef applicationID);

// Replaces the whole file by the dictionary. False for a none dictionary.
Boolean CFPreferences_SetSharedPrefsDictionary(CFDictionaryRef dictionary, CFStringRef applicationID);

CF_EXTERN_C_END
