/*
 * Names for matching and notifications, and option bits for walking the registry.
 */
#pragma once

#define kIOServicePlane "IOService"

#define kIOProviderClassKey "IOProviderClass"
#define kIOClassKey "IOClass"
#define kIONameMatchKey "IONameMatch"

/* IOServiceAddMatchingNotification accepts only the first-match and terminate names; others give
   kIOReturnUnsupported. */
#define kIOFirstMatchNotification "IOServiceFirstMatch"
#define kIOMatchedNotification "IOServiceMatched"
#define kIOPublishNotification "IOServicePublish"
#define kIOFirstPublishNotification "IOServiceFirstPublish"
#define kIOTerminatedNotification "IOServiceTerminate"

enum {
    kIORegistryIterateRecursively = 0x00000001,
    kIORegistryIterateParents = 0x00000002,
};
