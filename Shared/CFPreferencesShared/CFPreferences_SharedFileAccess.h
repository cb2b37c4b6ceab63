// What the system's own code may use of the shared settings file beyond the
// four calls of CFPreferences_SharedAppValue.h: the file's location, reads
// and writes that tell why they failed, the scope of one load or save, and
// the bound of the lock wait.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN

// The settings file of the domain as a file URL, or none.
CFURLRef CFPreferences_CopySharedCFURLRef(CFStringRef applicationID);

// Reads and parses the file at the URL, telling why nothing was read: 0 when
// a property list was read, ENOENT for no file, coreFoundationUnknownErr when
// the content is not a property list, or the status of the locked access
// (CFPreferences_LockedFile.h).
CFPropertyListRef CFProperty_CreateFromXMLFileWithStatus(CFURLRef fileURL, CFOptionFlags mutabilityOption, SInt32 *status);

// CFPreferences_CopySharedAppValue, also telling why no value came back: the
// status of reading the file (see CFProperty_CreateFromXMLFileWithStatus; 0
// when the file was read, whether or not it holds the key), or
// coreFoundationUnknownErr for a none key or no location.
CFPropertyListRef CFPreferences_CopySharedAppValueWithStatus(CFStringRef key, CFStringRef applicationID, SInt32 *status);

// CFPreferences_SetSharedAppValue, telling why nothing was written: 0, the
// errno of the failed step (EACCES: no permission, ENOSPC: the disk is full,
// EWOULDBLOCK: the file stayed locked), or coreFoundationUnknownErr (a none
// key, no location, a value that cannot be written).
SInt32 CFPreferences_SetSharedAppValueWithStatus(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID);
// The same for the file at the URL, wherever it lies (the install step's,
// which finds the file without making any account's folders).
SInt32 CFPreferences_SetSharedAppValueAtURL(CFStringRef key, CFPropertyListRef value, CFURLRef fileURL);

// A scope for the file accesses of one call of the caller (a load or save of
// several values): within it the location is derived at the first access
// for a domain and kept; the first immutable read of the file serves every
// immutable read after it (so the values of one load come from one content),
// until a write in the scope, which reads the file anew under its lock; and
// bytes equal to those parsed before in the scope give the earlier parse
// again. The next scope derives and reads afresh (a changed home folder, a
// removed folder, a replaced file). Scopes nest; the outermost one ends the
// sharing. Per thread.
void CFPreferences_BeginSharedAccessScope(void);
void CFPreferences_EndSharedAccessScope(void);

// How many ticks a file access waits, at most, for the file's lock
// (kCFPropertyFileLockAttempts, about two seconds, unless set). Per process.
// Any account that can read the file can hold its lock for as long as it
// likes, so a program whose thread draws what a person sees (the pane) asks
// for a short wait: a save of another pane holds the lock for microseconds.
void CFPreferences_SetFileLockWaitTicks(UInt32 ticks);

CF_EXTERN_C_END
