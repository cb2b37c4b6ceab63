// The mixer values saved in the settings file, checked before the pane
// loads them: a value the settings cannot take (not a number, or beyond
// 16 bits) is reported in one line on standard error, and the good values
// are put in place first, so that the load's stop at a bad key, or its
// rewrite when "Input Gain" is bad, keeps them instead of the defaults.
#pragma once
#include "VeltoUsbCantorPreferences.h"

void TakeGoodSavedValues(VeltoUsbCantorPreferences *preferences);
