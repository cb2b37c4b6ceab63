// Where the tool finds the installed uninstaller; fixed at build time.
#include "UninstallerHelperCommand.h"

#ifndef CANTOR_UNINSTALLER_HELPER_NAME
#define CANTOR_UNINSTALLER_HELPER_NAME "UninstallerHelper"
#endif

const UninstallerHelperLocations kUninstallerHelperLocations = {
    CANTOR_UNINSTALL_APP_DIR "/Contents/Resources/uninstall.ss",
    CANTOR_UNINSTALL_APP_DIR "/Contents/MacOS/PruneMIDI",
    CANTOR_UNINSTALL_APP_DIR "/Contents/MacOS/PruneLoginItem",
    CANTOR_UNINSTALL_APP_DIR "/Contents/MacOS/" CANTOR_UNINSTALLER_HELPER_NAME,
};
