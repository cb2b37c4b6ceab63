// POSIX sleep for the library, through the platform's replaceable clock so
// that a test can count the pauses instead of waiting for them. Calls of
// sleep() inside namespace VT find this one first. As POSIX sleep cut short
// by a signal, it answers the seconds left when the pause ended early (the
// service's clock ends its pauses at a stop request).
#pragma once

namespace VT {

unsigned int sleep(unsigned int seconds);

}  // namespace VT
