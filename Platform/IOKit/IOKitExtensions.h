// Kernel extensions of the machine: the File Manager asks here about paths
// in the system's extensions folder, which the emulated machine owns.
#pragma once
#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

// The folder whose bundles the machine's kernel decides about.
#define kIOKitExtensionsFolder "/System/Library/Extensions/"

// True when the machine has the kernel-extension bundle of that file name
// ("VeltoCantorUSB.kext") installed; false also when no machine answers.
Boolean IOKitKernelExtensionInstalled(const char *bundleName);

CF_EXTERN_C_END
