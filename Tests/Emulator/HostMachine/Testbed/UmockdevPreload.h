// The testbed and libudev see the simulated sysfs only through umockdev's
// preload library: a test program's main calls this first, and the program
// starts itself again with the library in place when it is not.
#pragma once

namespace TestSupport {

// Returns only when the preload library is in place (else it execs, or
// answers the failure's exit status through the process: 127).
void RestartUnderUmockdevPreload(char **argv);

}  // namespace TestSupport
