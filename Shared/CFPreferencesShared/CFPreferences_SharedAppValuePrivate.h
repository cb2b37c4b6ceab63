// The unit's reading and writing workers, for the unit itself and its tests
// only: the system's own code goes through CFPreferences_SharedAppValue.h and
// CFPreferences_SharedFileAccess.h.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN

// Reads and parses the file under a shared lock; none when it is missing,
// unusable or not a property list.
CFPropertyListRef CFProperty_CreateFromXMLFile(CFURLRef fileURL, CFOptionFlags mutabilityOption);

// Writes the property list as the whole file, creating the folders on the way
// (mode 07777 under a cleared creation mask). 0, the errno of a failed folder
// creation or locked access, or coreFoundationUnknownErr.
SInt32 CFProperty_SaveToXMLFile(CFPropertyListRef propertyList, CFURLRef fileURL);

CF_EXTERN_C_END
