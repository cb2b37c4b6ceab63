// The pane tests' executable: its main is the pane test support's.
#include "PaneTestSupport.h"

int main(int argc, char **argv) { return RunPaneTests(argc, argv); }
