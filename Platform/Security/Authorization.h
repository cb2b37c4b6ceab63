// Authorization Services on this system.
//
// The authority behind these calls is polkit in installed programs (a
// separate library, linked only by test programs, supplies a scripted test
// authority). An authorization reference never carries trust by itself: its
// 32-byte external form is a random handle, and every rights check asks the
// authority about a subject the kernel vouches for:
//   - a reference made by AuthorizationCreate stands for the calling process
//     (its real user id, never its effective one);
//   - a reference made by AuthorizationCreateFromExternalForm or
//     AuthorizationCopyPrivilegedReference stands for the process at the
//     other end of standard input (the request channel), as the kernel
//     reports it (SO_PEERCRED), captured when the reference is made.
#pragma once
#include <MacTypes.h>
#include <CoreFoundation/CFBase.h>
#include <stdio.h>

CF_EXTERN_C_BEGIN

enum {
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidSet = -60001,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationInvalidTag = -60003,
    errAuthorizationInvalidPointer = -60004,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationInternal = -60008,
    errAuthorizationExternalizeNotAllowed = -60009,
    errAuthorizationInternalizeNotAllowed = -60010,
    errAuthorizationInvalidFlags = -60011,
    errAuthorizationToolExecuteFailure = -60031,
    errAuthorizationToolEnvironmentError = -60032,
    errAuthorizationBadAddress = -60033,
};

typedef UInt32 AuthorizationFlags;
enum {
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = (1 << 0),
    kAuthorizationFlagExtendRights = (1 << 1),
    kAuthorizationFlagPartialRights = (1 << 2),
    kAuthorizationFlagDestroyRights = (1 << 3),
    kAuthorizationFlagPreAuthorize = (1 << 4),
};

typedef const struct AuthorizationOpaqueRef *AuthorizationRef;
typedef const char *AuthorizationString;

typedef struct {
    AuthorizationString name;
    size_t valueLength;
    void *value;
    UInt32 flags;
} AuthorizationItem;

typedef struct {
    UInt32 count;
    AuthorizationItem *items;
} AuthorizationItemSet;

typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

enum { kAuthorizationExternalFormLength = 32 };
typedef struct {
    char bytes[kAuthorizationExternalFormLength];
} AuthorizationExternalForm;

OSStatus AuthorizationCreate(const AuthorizationRights *rights, const AuthorizationEnvironment *environment,
                             AuthorizationFlags flags, AuthorizationRef *authorization);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
// Right names are polkit action ids (lower-case letters, digits, '.', '-').
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights *rights,
                                 const AuthorizationEnvironment *environment, AuthorizationFlags flags,
                                 AuthorizationRights **authorizedRights);
OSStatus AuthorizationFreeItemSet(AuthorizationItemSet *set);
OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization, AuthorizationExternalForm *extForm);
OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm *extForm, AuthorizationRef *authorization);

// Runs pathToTool as root (through pkexec in installed programs; the user
// authenticates as an administrator). The tool's standard input and output
// are one end of a socket pair; *communicationsPipe (when asked for) is the
// other end, opened for reading and writing. The call returns once the tool
// runs as root (0), or when it never got there with errAuthorizationCanceled
// (the dialog dismissed), errAuthorizationDenied, errAuthorizationInteraction-
// NotAllowed (nobody could be asked: no authentication agent),
// errAuthorizationInternal (no authority answered) or
// errAuthorizationToolExecuteFailure. What the launcher writes on standard
// error is passed on to the caller's; the tool writes to the caller's own.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char *pathToTool, AuthorizationFlags options,
                                            char *const *arguments, FILE **communicationsPipe);
// In a tool started by AuthorizationExecuteWithPrivileges: a reference for
// the process that started it (the peer of standard input). Fails with
// errAuthorizationInvalidRef in any other process.
OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef *authorization, AuthorizationFlags flags);

CF_EXTERN_C_END
