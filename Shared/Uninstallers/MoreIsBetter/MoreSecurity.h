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

// The tool's loop. A copy that does not run as root yet gets root by asking
// for pathToTemplate to be started as root ("--self-repair"): the installed
// template, at a path fixed when the tool is built and writable only by root
// (MoreSecIsRootOnlyFile), never the copy itself, whose owner can replace it
// at any moment. The privileged template puts a repaired copy of itself in
// place of the copy, but only once the requester holds repairRight (the
// right the command checks; the answer is kept in the reference), then serves
// the request. MoreSecHelperToolMain names no template, so its copies never
// get root that way (5364).
// Once the tool knows it runs as root its real and saved user ids become
// root too, so the account it serves can no longer signal or trace it
// half-way; that account stays the one it lowers its effective id to.
OSStatus MoreSecHelperToolMainWithTemplate(int fdIn, int fdOut, AuthorizationRef auth, MoreSecCommandProc commandProc,
                                           const char *pathToTemplate, const char *repairRight, int argc, const char *argv[]);
OSStatus MoreSecHelperToolMain(int fdIn, int fdOut, AuthorizationRef auth, MoreSecCommandProc commandProc, int argc,
                               const char *argv[]);
// Whether path is an executable file that only root can change: it and every
// folder above it (before and after resolving links) belong to root and are
// writable by no other account. problem says why not.
Boolean MoreSecIsRootOnlyFile(const char *path, char *problem, size_t problemSize);
AuthorizationRef MoreSecHelperToolCopyAuthRef(void);
OSStatus MoreSecDestroyInheritedEnvironment(int whatToDestroy, const char **argv);

// The account the tool serves: its real user id, or the one it remembered
// when it took root as its real user id.
uid_t MoreSecCallerUID(void);

OSStatus MoreSecSetPrivilegedEUID(void);
OSStatus MoreSecTemporarilySetNonPrivilegedEUID(void);
OSStatus MoreSecPermanentlySetNonPrivilegedEUID(void);

CF_EXTERN_C_END
