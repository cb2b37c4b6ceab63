#include "VTErrors.h"

namespace VT {

void ThrowIfErrorFunc(int result) {
    if (result != 0) throw result;
}

void ThrowIfErrorFunc(long error) {
    if (error != 0) throw error;
}

void ThrowErrorFunc(long error) { throw error; }

}  // namespace VT
