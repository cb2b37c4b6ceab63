#include "VTHandleAllocator.h"
#include "VTErrors.h"

namespace VT {

Handle NewHandleInDefaultHeap(long size, bool clear) {
    Handle block = clear ? NewHandleClear(size) : NewHandle(size);
    if (!block) {
        long error = MemError();  // sign-extends the 16-bit code
        ThrowErrorFunc(error != 0 ? error : static_cast<long>(memFullErr));
    }
    return block;
}

HandleAllocator DeduceHandleAllocator(Handle) { return NewHandleInDefaultHeap; }

}  // namespace VT
