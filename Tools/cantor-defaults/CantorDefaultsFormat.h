// Property lists as the text cantor-defaults prints: a dictionary as
// { "key" = value; }, an array as ( a, b ), strings quoted, numbers plain,
// Booleans 1 and 0, data as <hex>.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

#include <string>

std::string CantorDefaultsFormat(CFTypeRef value, int indent = 0);
// A single value as `read KEY` prints it: strings without quotes.
std::string CantorDefaultsFormatValue(CFTypeRef value);
