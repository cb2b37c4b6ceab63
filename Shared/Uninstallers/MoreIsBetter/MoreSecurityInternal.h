// Functions of the kit that only the kit, its tests and its fuzz targets call.
#pragma once
#include "MoreSecurity.h"

#include <sys/resource.h>

CF_EXTERN_C_BEGIN

// Responses carry the uninstall log; requests are a few paths. A request
// frame's bound keeps the tool's reader well inside its data limit.
enum { kMoreSecMaxFrameLength = 1024 * 1024 };
enum { kMoreSecMaxRequestFrameLength = 64 * 1024 };
enum { kMoreSecPathBufferSize = 1024 };

OSStatus WriteDictionaryToDescriptor(CFDictionaryRef dictToWrite, int fdOut);
OSStatus CopyDictionaryFromDescriptor(int fdIn, CFDictionaryRef *dictResult);
// The same frame, with a length of at most maxLength.
OSStatus CopyDictionaryFromDescriptorWithLimit(int fdIn, int32_t maxLength, CFDictionaryRef *dictResult);
OSStatus WriteDictionaryAndDescriptors(CFDictionaryRef response, int fdOut);
OSStatus CopyDictionaryTranslatingDescriptors(int fdIn, CFDictionaryRef *response);
void CheckWaitForDebuggerInterference(int *waitErr, pid_t childPID, int *status);

OSStatus CreateURLToNewHelperToolInFolder(OSType folder, CFStringRef subFolderName, CFStringRef toolName, CFURLRef templateTool,
                                          CFURLRef *tool);
OSStatus CopyHelperToolURL(SInt16 domain, OSType folder, CFStringRef subFolderName, CFStringRef toolName, Boolean createFolder,
                           CFURLRef *tool);
OSStatus CheckHelperTool(CFURLRef templateTool, CFURLRef tool, Boolean *looksOK);

OSStatus ReadAndDispatchCommand(int fdIn, int fdOut, AuthorizationRef auth, MoreSecCommandProc commandProc);
// The first instance's side of the self-repair leg: starts pathToTemplate as
// root, names pathToSelf (the copy to repair) in a frame of its own, then
// relays request and response.
OSStatus ExecuteSelfInPrivilegedSelfRepairMode(int fdIn, int fdOut, AuthorizationRef auth, const char *pathToTemplate,
                                              const char *pathToSelf);
// The key of that frame: the copy's path, a string.
#define kMoreSecCopyPathKey CFSTR("CopyPath")
OSStatus GetPathToSelf(char **pathToSelfPtr);
// For a tool started as root: real and saved user ids root (the caller may
// then neither signal nor trace it), its own session (no terminal's signals),
// the caller remembered for MoreSecCallerUID.
OSStatus MoreSecShieldFromCaller(void);
int CloseOpenFileDescriptorsInRange(int first, int limit);

typedef struct {
    int resource;
    rlim_t soft;
    rlim_t hard;
} MoreSecResourceLimit;
extern const MoreSecResourceLimit kResourceLimits[9];

extern const char *const kSelfRepairArguments[2];

CF_EXTERN_C_END
