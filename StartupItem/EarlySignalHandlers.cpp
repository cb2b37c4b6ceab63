// Linked into the service's executables: SIGINT and SIGTERM are handled from
// before the first constructor runs, so a stop that comes while the process
// starts is kept even when the parent passed SIGINT as ignored.
#include "ServiceStop.h"

namespace {

void InstallAtStart(int, char **, char **) { ServiceStop::InstallHandlers(); }

__attribute__((section(".preinit_array"), used)) void (*const sInstallAtStart)(int, char **, char **) = InstallAtStart;

}  // namespace
