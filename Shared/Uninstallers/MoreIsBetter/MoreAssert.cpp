/*
 * Reports the failed expression with its file and line on standard error, then aborts the process.
 */
#include "MoreAssert.h"

#include <stdio.h>
#include <stdlib.h>

void MoreAssertFailed(const char *file, unsigned line, const char *expression) {
    fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expression);
    fflush(stderr);
    abort();
}
