// The library's error convention: failures travel as bare integers. IOKit
// results are thrown as `int`; memory-manager errors and the library's own
// codes as `long`. VT_USB_ReEnumerateDevice is the one place that catches.
#pragma once
#include <exception>

namespace VT {

// The library's own codes.
enum : long {
    kErrInterfaceQueryFailed = 1023,  // a plug-in did not answer the asked interface
    kErrNullObject = 1044,            // an IOKit object wrapper was given handle 0
};

void ThrowIfErrorFunc(int result);
void ThrowIfErrorFunc(long error);
[[noreturn]] void ThrowErrorFunc(long error);

// Destructors that give something back may fail. The failure goes on as an
// exception only when no other one is already leaving the scope; a second
// exception in flight would end the process.
inline bool MayThrowFromDestructor() { return std::uncaught_exceptions() == 0; }

}  // namespace VT
