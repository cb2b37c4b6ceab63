// Where the tool finds the installed uninstaller; fixed at build time.
#include "UninstallerHelperCommand.h"

const UninstallerHelperLocations kUninstallerHelperLocations = {
    CANTOR_UNINSTALL_APP_DIR "/Contents/Resources/uninstall.ss",
    CANTOR_UNINSTALL_APP_DIR "/Contents/MacOS/PruneMIDI",
    CANTOR_UNINSTALL_APP_DIR "/Contents/MacOS/PruneLoginItem",
};
