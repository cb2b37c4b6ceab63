// Shows the settings subsystem at work, in plain words: where the settings
// file is, and the three mixer values after a load by a writable settings
// object (as the preference pane makes one), checked by a read-only object
// (as the service makes one).
#pragma once
#include <stdio.h>

// 0 when both loads succeeded.
int CantorSettingsDemo(FILE *out);
