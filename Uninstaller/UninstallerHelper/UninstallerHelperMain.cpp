#include "UninstallerHelperCommand.h"

#if defined(CANTOR_SANITIZED)
#include <sys/auxv.h>
#include <unistd.h>
#endif

int main(int argc, const char *argv[]) {
    int result = UninstallerHelperRun(argc, argv);
#if defined(CANTOR_SANITIZED)
    // The leak checker cannot inspect a set-user-ID process and would turn
    // every exit status into its own failure.
    if (getauxval(AT_SECURE) != 0) _exit(result);
#endif
    return result;
}
