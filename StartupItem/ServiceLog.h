// The service's log: one line per failure, with its cause, to the system
// log, or to standard error where no system-log socket answers (so that a
// journal or a terminal still has it).
#pragma once

void ServiceLog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// "0xe00002c5 (exclusive access)": an IOKit result for a log line.
const char *IOReturnDescription(int result, char *buffer, unsigned long size);
