/*
 * Passes the arguments to CommandLineMain and exits with its result.
 */
#include "CommandLine.h"

int main(int argc, char **argv) { return CantorEmulator::CommandLineMain(argc, argv); }
