// Memory Manager relocatable blocks.
//
// A Handle points at a master pointer that points at the block's bytes. An
// unlocked block may move whenever it is resized (here it always moves, so a
// pointer kept across a resize of an unlocked block is caught at once by the
// address sanitizer); a locked block never moves, so it can shrink but cannot
// grow past the room it already has.
#pragma once
#include <MacTypes.h>
#include <CoreFoundation/CFBase.h>
#include <Carbon/Files.h>  // paramErr, memFullErr

CF_EXTERN_C_BEGIN

enum {
    nilHandleErr = -109,
    memWZErr = -111,
};

// HGetState / HSetState flag bits.
enum { kHandleIsResourceBit = 5, kHandlePurgeableBit = 6, kHandleLockedBit = 7 };
enum {
    kHandleIsResourceMask = 1 << kHandleIsResourceBit,
    kHandlePurgeableMask = 1 << kHandlePurgeableBit,
    kHandleLockedMask = 1 << kHandleLockedBit,
};

Handle NewHandle(Size byteCount);
Handle NewHandleClear(Size byteCount);
void DisposeHandle(Handle h);
Size GetHandleSize(Handle h);
void SetHandleSize(Handle h, Size newSize);
void HLock(Handle h);
void HUnlock(Handle h);
SInt8 HGetState(Handle h);
void HSetState(Handle h, SInt8 flags);
// Error of the calling thread's last Memory Manager call; noErr after success.
OSErr MemError(void);
// Finds a byte string (ptr1, len1) in the block from offset on, or takes the
// len1 bytes at offset when ptr1 is null (len1 < 0: up to the end), and
// replaces it with (ptr2, len2); with ptr2 null it only searches. Answers the
// offset just past the replacement (or of the match), negative on failure.
long Munger(Handle h, long offset, const void *ptr1, long len1, const void *ptr2, long len2);

CF_EXTERN_C_END
