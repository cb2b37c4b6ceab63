/*
 * Declares the C interface that turns property-list bytes into objects and back, checks whether an
 * object can be written, and copies one in depth. Results of the Create functions belong to the
 * caller, and null means failure.
 */
#pragma once
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>

CF_EXTERN_C_BEGIN

typedef CFTypeRef CFPropertyListRef;
typedef struct __CFError *CFErrorRef;

typedef CFOptionFlags CFPropertyListMutabilityOptions;
// Containers are arrays and dictionaries. The leaves made mutable by the last option are strings
// and data; dictionary keys stay immutable.
enum {
    kCFPropertyListImmutable = 0,
    kCFPropertyListMutableContainers = 1,
    kCFPropertyListMutableContainersAndLeaves = 2,
};
// CFPropertyListCreateData accepts the XML and binary values only.
typedef enum {
    kCFPropertyListOpenStepFormat = 1,
    kCFPropertyListXMLFormat_v1_0 = 100,
    kCFPropertyListBinaryFormat_v1_0 = 200,
} CFPropertyListFormat;

// Reads XML and binary property lists.
CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xmlData, CFOptionFlags mutabilityOption, CFStringRef *errorString);
// format may be null; otherwise it receives the detected format when the read succeeds.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data, CFOptionFlags options, CFPropertyListFormat *format, CFErrorRef *error);
// Writes XML (version 1.0); none when the object holds a non-property-list type.
CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFPropertyListRef propertyList);
CFDataRef CFPropertyListCreateData(CFAllocatorRef allocator, CFPropertyListRef propertyList, CFPropertyListFormat format, CFOptionFlags options, CFErrorRef *error);
CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef allocator, CFPropertyListRef propertyList, CFOptionFlags mutabilityOption);
Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format);

CF_EXTERN_C_END
