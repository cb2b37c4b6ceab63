// The helper-tool kit: running a privileged helper tool for one request,
// placing a working copy of it, and the tool's own command loop.
//
// Conventions: every call returns an OSStatus; an output passed by pointer
// must point at null on entry and is set exactly when the status is 0;
// violated preconditions stop the program with the kit's assertion message.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <Carbon/Carbon.h>
#include <Security/Authorization.h>
#include <sys/types.h>

CF_EXTERN_C_BEGIN

enum {
    kMoreSecBadInvocationErr = 5361,
    kMoreSecAuthDeniedErr = 5362,
    kMoreSecUserCancelledErr = 5363,
    kMoreSecToolFailedErr = 5364,
    kMoreSecUnsuitableFolderErr = 5370,
    kMoreSecValueTypeErr = 5401,
};

#define kMoreSecErrorNumberKey CFSTR("com.apple.dts.MoreIsBetter.MoreSec.ErrorNumber")
#define kMoreSecFileDescriptorsKey CFSTR("com.apple.dts.MoreIsBetter.MoreSec.FDs")

// Client side.
OSStatus MoreSecExecuteRequestInHelperTool(CFURLRef helperTool, AuthorizationRef auth, CFDictionaryRef request,
                                           CFDictionaryRef *response);
OSStatus MoreSecGetErrorFromResponse(CFDictionaryRef response);
int MoreSecErrorToHelperToolResult(OSStatus error);
OSStatus MoreSecHelperToolResultToError(int toolResult);
// Closes every descriptor the array lists; null does nothing.
void MoreSecCloseDescriptorArray(CFArrayRef descArray);

// The tool's working copy.
OSStatus MoreSecCopyHelperToolURLFromBundle(CFBundleRef inBundle, CFStringRef templateName, OSType folder,
                                            CFStringRef subFolderName, CFStringRef toolName, CFURLRef *tool);
OSStatus MoreSecIsFolderIgnoringOwnership(const FSRef *folder, Boolean *ignoringOwnership);
OSStatus MoreSecIsFolderIgnoringSetUID(const FSRef *folder, Boolean *ignoringSetUID);

// The tool's side.
typedef OSStatus (*MoreSecCommandProc)(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *result);

enum {
    kMoreSecKeepArg0Mask = 0x001,
    kMoreSecKeepEnvironmentMask = 0x002,
    kMoreSecKeepStandardFilesMask = 0x004,
    kMoreSecKeepOtherFilesMask = 0x008,
    kMoreSecKeepSignalsMask = 0x010,
    kMoreSecKeepUmaskMask = 0x020,
    kMoreSecKeepNiceMask = 0x040,
    kMoreSecKeepResourceLimitsMask = 0x080,
    kMoreSecKeepCurrentDirMask = 0x100,
    kMoreSecKeepTimersMask = 0x200,
};

OSStatus MoreSecHelperToolMain(int fdIn, int fdOut, AuthorizationRef auth, MoreSecCommandProc commandProc, int argc,
                               const char *argv[]);
AuthorizationRef MoreSecHelperToolCopyAuthRef(void);
OSStatus MoreSecDestroyInheritedEnvironment(int whatToDestroy, const char **argv);

OSStatus MoreSecSetPrivilegedEUID(void);
OSStatus MoreSecTemporarilySetNonPrivilegedEUID(void);
OSStatus MoreSecPermanentlySetNonPrivilegedEUID(void);

CF_EXTERN_C_END
