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
    const char *helperTool;  // the template a copy asks to have started as root
} UninstallerHelperLocations;
extern const UninstallerHelperLocations kUninstallerHelperLocations;

// The log is cut here so the response always fits one frame.
enum { kUninstallLogLimit = 512 * 1024 };

OSStatus UninstallerHelperCommand(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *response);

// The tool's whole entry point; answers the process exit status.
int UninstallerHelperRun(int argc, const char *argv[]);

CF_EXTERN_C_END

#ifdef __cplusplus
#include <string>
// The lock an uninstall holds while its script runs (root's, in /run).
std::string UninstallerHelperLockPath(void);
// The root log of the last run, beside the uninstaller's bundle.
std::string UninstallerHelperLogPath(void);
#endif
