// Access to the shared settings file through one locked descriptor.
//
// The file is world-writable, rewritten in place by every account's pane and
// read by the root service, so every access holds a flock for its whole
// duration: readers a shared one, each read-modify-write an exclusive one
// across its read and its write. Waits are bounded; whatever lies at the path
// that is not a regular file, or is larger than kCFPropertyFileMaxSize, is
// unusable, and no one follows a symbolic link there or blocks on a FIFO. A
// link among the folders on the way is followed only when no account other
// than root and the caller could have placed it (Carbon/FolderWalk.h).
//
// Statuses: 0, or an errno value; in particular ENOENT (no file), ELOOP (a
// symbolic link at the path), EINVAL (not a regular file), EFBIG (too large),
// EWOULDBLOCK (the lock stayed taken for the whole wait); ELOOP also for a
// folder link refused on the way.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN

enum { kCFPropertyFileMaxSize = 1024 * 1024 };
// Pauses of one tick between lock attempts: about two seconds in all.
enum { kCFPropertyFileLockAttempts = 120 };

// Paths: a relative path lies below the folder `folder` (a descriptor of a
// folder found for the call, whose way was checked already), an absolute one
// ignores it (AT_FDCWD then), as with openat(2).

// The whole content of an existing file, read under a shared lock.
SInt32 CFProperty_ReadFileLocked(int folder, const char *path, CFDataRef *outData);
// Opens the file for writing, or with `create` also creates it (mode 0666,
// filtered by the caller's creation mask), and takes an exclusive lock.
// *outCreated tells whether this call made the file and it was still empty
// once locked: only then does whatever the file holds come from this writer
// alone. *outAllocated: the bytes of disk the file holds once locked.
SInt32 CFProperty_OpenLockedFileForWriting(int folder, const char *path, Boolean create, int *outFd, Boolean *outCreated,
                                           CFIndex *outAllocated);
// The whole content; EFBIG when it exceeds kCFPropertyFileMaxSize.
SInt32 CFProperty_ReadLockedFile(int fd, CFDataRef *outData);
// Replaces the content in place: what the file's allocated disk (`allocated`
// bytes) cannot hold is reserved first, so a full disk leaves the previous
// content intact; then written and cut to the new size. previousLength is the
// length just read under the same lock, or -1.
SInt32 CFProperty_WriteLockedFile(int fd, CFDataRef data, CFIndex previousLength, CFIndex allocated);
// Removes a file this writer created and could not fill (*outCreated above),
// if the path (absolute) still names it; the lock must still be held.
void CFProperty_UnlinkLockedFile(int fd, const char *path);
// Closes the descriptor, which drops the lock.
void CFProperty_CloseLockedFile(int fd);

CF_EXTERN_C_END
