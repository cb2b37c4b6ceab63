/*
 * Prints the settings demonstration to standard output and exits with its result.
 */
#include "SettingsDemo.h"

int main() {
    return CantorSettingsDemo(stdout);
}
