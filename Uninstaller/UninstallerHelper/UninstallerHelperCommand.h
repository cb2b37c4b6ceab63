// The helper tool's command: run the installed uninstall script as root for
// a requester that holds the uninstall right.
#pragma once
#include <MoreSecurity.h>

CF_EXTERN_C_BEGIN

// The right the requester must hold (a polkit action id).
#define kUninstallerHelperRight "com.velto.cantor.uninstall"
#define kUninstallLogKey CFSTR("VEUninstallLog")
#define kCommandPathKey CFSTR("CommandPath")
#define kPruneMIDIKey CFSTR("PruneMIDI")
#define kPruneLoginItemKey CFSTR("PruneLoginItem")

// The installed files the tool will run, fixed when the tool is built.
typedef struct {
    const char *uninstallScript;
    const char *pruneMIDI;
    const char *pruneLoginItem;
} UninstallerHelperLocations;
extern const UninstallerHelperLocations kUninstallerHelperLocations;

// The log is cut here so the response always fits one frame.
enum { kUninstallLogLimit = 512 * 1024 };

OSStatus UninstallerHelperCommand(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *response);

// The tool's whole entry point; answers the process exit status.
int UninstallerHelperRun(int argc, const char *argv[]);

// Whether path is a regular file that only root can change: it and every
// folder above it (before and after resolving links) belong to root and
// are writable by no other account. problem says why not.
Boolean UninstallerHelperIsRootOnlyFile(const char *path, char *problem, size_t problemSize);

CF_EXTERN_C_END
