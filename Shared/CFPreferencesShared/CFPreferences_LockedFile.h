// Access to the shared settings file through one locked descriptor.
//
// The file is world-writable, rewritten in place by every account's pane and
// read by the root service, so every access holds a flock of the file for its
// whole duration: readers a shared one, each read-modify-write an exclusive
// one across its read and its write. Waits are bounded; whatever lies at the
// path that is not a regular file, or is larger than kCFPropertyFileMaxSize,
// is unusable, and no one follows a symbolic link there or blocks on a FIFO. A
// link among the folders on the way is followed only when no account other
// than root and the caller could have placed it (Carbon/FolderWalk.h).
//
// Every write goes through the double-write file beside the settings file
// (CFPreferences_DoubleWrite.h), so that a write killed at any moment leaves
// the old or the new content for every reader, and a finished write is on
// disk.
//
// Statuses: 0, or an errno value; in particular ENOENT (no file, or one whose
// first write never finished), ELOOP (a symbolic link at the path), EINVAL
// (not a regular file), EFBIG (too large), EWOULDBLOCK (the lock stayed taken
// for the whole wait); ELOOP also for a folder link refused on the way.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN

enum { kCFPropertyFileMaxSize = 1024 * 1024 };
// Pauses of one tick between lock attempts: about two seconds in all.
enum { kCFPropertyFileLockAttempts = 120 };
// Reads without the lock once the wait is over: each is taken only when no
// write ran during it; one tick apart.
enum { kCFPropertyFileUnlockedReadAttempts = 4 };

// Paths: a relative path lies below the folder `folder` (a descriptor of a
// folder found for the call, whose way was checked already), an absolute one
// ignores it (AT_FDCWD then), as with openat(2).

// The content of an existing file: read under a shared lock, or, when the
// lock stays taken for the whole wait, without it, accepted only when no
// write ran meanwhile (a few tries). A pending double-write record stands for
// the file it was meant for.
SInt32 CFProperty_ReadFileLocked(int folder, const char *path, CFDataRef *outData);

// One writer's hold on the file.
typedef struct {
    int fd;               // the settings file, locked exclusively
    int doubleWriteFd;    // its double-write file
    Boolean created;      // this writer made the settings file, and it was still empty once locked
    Boolean createdDoubleWrite;
    Boolean leftPending;  // a failed write left its record pending (the file was partly rewritten)
    CFIndex length;       // the settings file's length now
    CFIndex allocated;    // the bytes of disk it holds
    CFIndex doubleWriteAllocated;  // and those the double-write file holds
    UInt64 generation;    // of the last double-write record
} CFProperty_LockedFile;

// Opens the file for writing, or with `create` also creates it (mode 0666,
// filtered by the caller's creation mask), takes an exclusive lock and opens
// the double-write file, making it (mode 0666) where it is missing. A file
// whose last write was cut short is rewritten from its record first.
SInt32 CFProperty_OpenLockedFileForWriting(int folder, const char *path, Boolean create, CFProperty_LockedFile *file);
// The whole content; EFBIG when it exceeds kCFPropertyFileMaxSize.
SInt32 CFProperty_ReadLockedFile(const CFProperty_LockedFile *file, CFDataRef *outData);
// Replaces the content: the disk both files need is reserved first (a full
// disk leaves everything as it was), the record written and synced, the file
// rewritten in place and synced, the record marked done.
SInt32 CFProperty_WriteLockedFile(CFProperty_LockedFile *file, CFDataRef data);
// Closes both, which drops the lock. After a failed write (`failed`), what
// this writer created is removed again, if the path (absolute) still names it.
void CFProperty_CloseLockedFile(CFProperty_LockedFile *file, const char *path, Boolean failed);

CF_EXTERN_C_END
