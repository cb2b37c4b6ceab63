/*
 * Defines the current-application marker as a constant string holding its own name.
 */
#include "CFInternal.h"
extern "C" const CFStringRef kCFPreferencesCurrentApplication = CFSTR("kCFPreferencesCurrentApplication");
