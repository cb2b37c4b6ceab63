// Platform-internal: the File Manager leaves the bundles of the system's
// kernel-extensions folder to the machine's kernel. The IOKit library, which
// talks to that kernel, installs the check when a program links it; without
// a check no bundle there exists.
#pragma once
#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

// The folder whose bundles the machine's kernel decides about.
#define kFSKernelExtensionsFolder "/System/Library/Extensions/"

// True when the machine has the bundle of that file name ("VeltoCantorUSB.kext").
typedef Boolean (*FSKernelExtensionCheck)(const char *bundleName);
// Installs the check (null removes it); safe from any thread.
void _FSSetKernelExtensionCheck(FSKernelExtensionCheck check);

CF_EXTERN_C_END
