// POSIX sleep for the library, through the platform's replaceable clock so
// that a test can count the pauses instead of waiting for them. Calls of
// sleep() inside namespace VT find this one first.
#pragma once

namespace VT {

unsigned int sleep(unsigned int seconds);

}  // namespace VT
