#include "VTHandleLocker.h"

namespace VT {

HandleLocker::HandleLocker(Handle block) : fLockedBlock(nullptr) {
    if (HGetState(block) & kHandleLockedMask) return;  // someone outside holds the lock
    HLock(block);
    fLockedBlock = block;
}

HandleLocker::~HandleLocker() {
    if (fLockedBlock) HUnlock(fLockedBlock);
}

}  // namespace VT
