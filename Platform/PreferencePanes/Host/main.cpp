// cantor-preferences: the host of preference panes.
#include "HostMain.h"

int main(int argc, char **argv) { return PreferencesHostMain(argc, argv); }
