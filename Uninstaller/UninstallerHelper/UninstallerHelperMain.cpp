#include "UninstallerHelperCommand.h"

#if defined(CANTOR_SANITIZED)
#include <sys/prctl.h>
#include <unistd.h>
#endif

int main(int argc, const char *argv[]) {
    int result = UninstallerHelperRun(argc, argv);
#if defined(CANTOR_SANITIZED)
    // The leak checker cannot inspect a process the kernel keeps from being
    // traced (set-user-ID, or one whose user ids changed, as the privileged
    // instance's do) and would turn every exit status into its own failure.
    if (prctl(PR_GET_DUMPABLE) != 1) _exit(result);
#endif
    return result;
}
