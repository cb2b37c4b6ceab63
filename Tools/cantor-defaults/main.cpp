/*
 * Passes the arguments and standard streams on and returns the resulting status.
 */
#include "CantorDefaults.h"

int main(int argc, char *argv[]) {
    return CantorDefaultsMain(argc, argv, stdout, stderr);
}
