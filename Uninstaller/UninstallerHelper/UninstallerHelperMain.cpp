#include "UninstallerHelperCommand.h"

int main(int argc, const char *argv[]) { return UninstallerHelperRun(argc, argv); }
