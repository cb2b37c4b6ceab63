// Locks a relocatable block for a scope. Lockers nest: only the outermost
// locker of a block locks and unlocks it.
#pragma once
#include <Carbon/MacMemory.h>

namespace VT {

class HandleLocker {
public:
    explicit HandleLocker(Handle block);
    virtual ~HandleLocker();
    HandleLocker(const HandleLocker &) = delete;
    HandleLocker &operator=(const HandleLocker &) = delete;

private:
    Handle fLockedBlock;  // null when the block was locked already
};

}  // namespace VT
