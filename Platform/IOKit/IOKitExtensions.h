// Kernel extensions of the machine. Linking the IOKit library installs this
// check in the File Manager, which asks it about paths in the system's
// extensions folder, which the emulated machine owns.
#pragma once
#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

// True when the machine has the kernel-extension bundle of that file name
// ("VeltoCantorUSB.kext") installed; false also when no machine answers.
Boolean IOKitKernelExtensionInstalled(const char *bundleName);

CF_EXTERN_C_END
