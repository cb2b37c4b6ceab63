// Violated preconditions of the kit are programming errors: they stop the
// program with the kit's assertion message.
#pragma once
#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN
[[noreturn]] void MoreAssertFailed(const char *file, unsigned line, const char *expression);
CF_EXTERN_C_END

#define MoreAssertQ(expression) ((expression) ? (void)0 : MoreAssertFailed(__FILE__, __LINE__, #expression))
