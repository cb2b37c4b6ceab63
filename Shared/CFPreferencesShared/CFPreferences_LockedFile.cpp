#include "CFPreferences_LockedFile.h"
#include "CFPreferences_DoubleWrite.h"
#include "CFPreferences_SharedFileAccess.h"

#include <Carbon/Carbon.h>
#include <Carbon/FolderWalk.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

// O_NONBLOCK: opening a FIFO or a device someone put at the path never waits.
static const int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// A path that keeps being replaced under us is given up after this many tries.
static const int kReopenAttempts = 8;

static std::atomic<UInt32> sLockWaitTicks{kCFPropertyFileLockAttempts};

void CFPreferences_SetFileLockWaitTicks(UInt32 ticks) { sLockWaitTicks.store(ticks, std::memory_order_relaxed); }

static SInt32 CFProperty_LockBounded(int fd, int operation) {
    const UInt32 waits = sLockWaitTicks.load(std::memory_order_relaxed);
    for (UInt32 attempt = 0;; attempt++) {
        if (flock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (attempt >= waits) return EWOULDBLOCK;
        unsigned long finalTicks = 0;
        Delay(1, &finalTicks);
    }
}

// What the checks below compare of a file.
typedef struct {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    nlink_t nlink;
    off_t size;
    blkcnt_t blocks;
} CFProperty_FileFacts;

// Only those facts are asked for, never the file's times: on a file system that
// keeps fine-grained times on demand, a time asked for has the next write to
// the file record its times anew (the inode written once more per write).
static int CFProperty_FactsAt(int folder, const char *path, int flags, CFProperty_FileFacts *facts) {
    const unsigned int wanted = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_BLOCKS;
    struct statx found;
    const int asked = statx(folder, path, flags | AT_STATX_SYNC_AS_STAT, wanted, &found);
    if (asked != 0 && errno != ENOSYS && errno != EPERM) return -1;
    if (asked == 0 && (found.stx_mask & wanted) == wanted) {
        facts->dev = makedev(found.stx_dev_major, found.stx_dev_minor);
        facts->ino = (ino_t)found.stx_ino;
        facts->mode = (mode_t)found.stx_mode;
        facts->nlink = (nlink_t)found.stx_nlink;
        facts->size = (off_t)found.stx_size;
        facts->blocks = (blkcnt_t)found.stx_blocks;
        return 0;
    }
    // No statx (an old kernel or a filter), or not every fact given: the plain call.
    struct stat status;
    if (fstatat(folder, path, &status, flags) != 0) return -1;
    facts->dev = status.st_dev;
    facts->ino = status.st_ino;
    facts->mode = status.st_mode;
    facts->nlink = status.st_nlink;
    facts->size = status.st_size;
    facts->blocks = status.st_blocks;
    return 0;
}

static int CFProperty_FactsOf(int fd, CFProperty_FileFacts *facts) {
    return CFProperty_FactsAt(fd, "", AT_EMPTY_PATH, facts);
}

// After the lock is held: does the path still name the file that was opened?
// A writer may have removed a file it created and could not fill; the entry
// may have been replaced in the meantime.
// (Only the identity is compared, so the lookup needs no link checks.)
static SInt32 CFProperty_CheckStillNamed(const CFProperty_FileFacts *opened, int folder, const char *path,
                                         CFProperty_FileFacts *named) {
    if (CFProperty_FactsAt(folder, path, AT_SYMLINK_NOFOLLOW, named) != 0) return errno == ENOENT ? ESTALE : errno;
    if (opened->dev != named->dev || opened->ino != named->ino) return ESTALE;
    return 0;
}

// Shared by readers and writers once a descriptor is open: refuse what is not a
// regular file before waiting on it, lock, then make sure it is still the file.
// A writer also refuses a file with another name: a hard link planted in the
// folder would have root's writes land in a file elsewhere.
// *outLocked: what the path names once locked; with none, the name is not checked.
static SInt32 CFProperty_LockOpened(int fd, int folder, const char *path, int operation, CFProperty_FileFacts *outLocked) {
    CFProperty_FileFacts opened;
    if (CFProperty_FactsOf(fd, &opened) != 0) return errno;
    if (!S_ISREG(opened.mode)) return EINVAL;
    if (operation == LOCK_EX && opened.nlink != 1) return opened.nlink == 0 ? ESTALE : EMLINK;
    SInt32 status = CFProperty_LockBounded(fd, operation);
    if (status == 0 && outLocked != NULL) status = CFProperty_CheckStillNamed(&opened, folder, path, outLocked);
    return status;
}

// Reads the whole of a file, at most `limit` bytes: one byte more tells a file
// that is too large (EFBIG). A small file (the usual one) is read on the stack
// and copied once.
static SInt32 CFProperty_ReadWhole(int fd, size_t limit, CFDataRef *outData) {
    *outData = NULL;
    UInt8 small[4096];
    size_t capacity = sizeof small;
    size_t length = 0;
    UInt8 *bytes = small;
    SInt32 status = 0;
    for (;;) {
        if (length == capacity) {
            if (capacity > limit) {
                status = EFBIG;
                break;
            }
            capacity = capacity * 4 > limit + 1 ? limit + 1 : capacity * 4;
            UInt8 *grown = (UInt8 *)(bytes == small ? malloc(capacity) : realloc(bytes, capacity));
            if (!grown) {
                status = ENOMEM;
                break;
            }
            if (bytes == small) memcpy(grown, small, length);
            bytes = grown;
        }
        ssize_t got = pread(fd, bytes + length, capacity - length, (off_t)length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            status = errno;
            break;
        }
        length += (size_t)got;
        // A regular file reads short only at its end.
        if (got == 0 || length < capacity) break;
    }
    if (status == 0 && length > limit) status = EFBIG;
    if (status == 0) {
        *outData = CFDataCreate(kCFAllocatorDefault, bytes, (CFIndex)length);
        if (*outData == NULL) status = ENOMEM;
    }
    if (bytes != small) free(bytes);
    return status;
}

// The double-write file's path beside the settings file's.
static Boolean CFProperty_DoubleWritePath(const char *path, char *out, size_t size) {
    const int length = snprintf(out, size, "%s%s", path, kCFDoubleWriteSuffix);
    return length > 0 && (size_t)length < size;
}

// The double-write file opened for reading, or -1 when there is none or it is
// not a regular file: then only the settings file counts.
static int CFProperty_OpenDoubleWriteForReading(int folder, const char *path) {
    char doubleWritePath[1100];
    if (!CFProperty_DoubleWritePath(path, doubleWritePath, sizeof doubleWritePath)) return -1;
    int fd = FolderWalkOpenAt(folder, doubleWritePath, O_RDONLY | kOpenFlags, 0);
    CFProperty_FileFacts facts;
    if (fd >= 0 && (CFProperty_FactsOf(fd, &facts) != 0 || !S_ISREG(facts.mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

static SInt32 CFProperty_ReadRecord(int doubleWriteFd, CFDoubleWriteRecord *record) {
    if (doubleWriteFd < 0) {
        memset(record, 0, sizeof *record);
        return 0;
    }
    return CFDoubleWrite_Read(doubleWriteFd, record);
}

// An empty file with no record is one whose first write never finished (or a
// failed writer has just removed it): no file, unless the path now names
// another one.
static SInt32 CFProperty_CheckEmpty(int fd, int folder, const char *path, CFDataRef *data) {
    if (CFDataGetLength(*data) != 0) return 0;
    CFProperty_FileFacts opened, named;
    SInt32 status = CFProperty_FactsOf(fd, &opened) != 0 ? errno : CFProperty_CheckStillNamed(&opened, folder, path, &named);
    CFRelease(*data);
    *data = NULL;
    return status == 0 ? ENOENT : status;
}

// Under the shared lock no write runs: a pending record is one whose writer
// died, and it holds the content.
static SInt32 CFProperty_ReadUnderLock(int fd, int folder, const char *path, CFDataRef *outData) {
    int doubleWriteFd = CFProperty_OpenDoubleWriteForReading(folder, path);
    CFDoubleWriteRecord record;
    SInt32 status = CFProperty_ReadRecord(doubleWriteFd, &record);
    if (doubleWriteFd >= 0) close(doubleWriteFd);
    if (status == 0 && record.pending) {
        *outData = (CFDataRef)CFRetain(record.content);
    } else if (status == 0) {
        status = CFProperty_ReadWhole(fd, kCFPropertyFileMaxSize, outData);
        if (status == 0) status = CFProperty_CheckEmpty(fd, folder, path, outData);
    }
    CFDoubleWrite_Clear(&record);
    return status;
}

// Without the lock (another process kept it for the whole wait): a write may
// be under way. A writer touches the settings file only after its pending
// record is whole and synced, and changes the record's header before, so the
// file read between two reads of one same header was not being written; a
// whole pending record is taken as it is.
static SInt32 CFProperty_ReadWithoutLock(int fd, int folder, const char *path, CFDataRef *outData) {
    int doubleWriteFd = CFProperty_OpenDoubleWriteForReading(folder, path);
    SInt32 status = EWOULDBLOCK;
    for (int attempt = 0; attempt < kCFPropertyFileUnlockedReadAttempts && status == EWOULDBLOCK; attempt++) {
        if (attempt > 0) {
            unsigned long finalTicks = 0;
            Delay(1, &finalTicks);
        }
        CFDoubleWriteRecord before = {}, after = {};
        status = CFProperty_ReadRecord(doubleWriteFd, &before);
        if (status == 0 && before.pending) {
            *outData = (CFDataRef)CFRetain(before.content);
        } else if (status == 0) {
            status = CFProperty_ReadWhole(fd, kCFPropertyFileMaxSize, outData);
            if (status == 0) status = CFProperty_ReadRecord(doubleWriteFd, &after);
            if (status == 0 && !CFDoubleWrite_SameHeader(&before, &after)) {
                CFRelease(*outData);
                *outData = NULL;
                status = EWOULDBLOCK;
            } else if (status == 0) {
                status = CFProperty_CheckEmpty(fd, folder, path, outData);
            }
        }
        CFDoubleWrite_Clear(&after);
        CFDoubleWrite_Clear(&before);
    }
    if (doubleWriteFd >= 0) close(doubleWriteFd);
    return status;
}

SInt32 CFProperty_ReadFileLocked(int folder, const char *path, CFDataRef *outData) {
    *outData = NULL;
    SInt32 status = ESTALE;
    for (int attempt = 0; attempt < kReopenAttempts && status == ESTALE; attempt++) {
        int fd = FolderWalkOpenAt(folder, path, O_RDONLY | kOpenFlags, 0);
        if (fd < 0) return errno;
        status = CFProperty_LockOpened(fd, folder, path, LOCK_SH, NULL);
        if (status == 0) {
            status = CFProperty_ReadUnderLock(fd, folder, path, outData);
        } else if (status == EWOULDBLOCK) {
            status = CFProperty_ReadWithoutLock(fd, folder, path, outData);
        }
        close(fd);
    }
    return status;
}

// What the file's allocated disk cannot hold of `length` bytes is reserved,
// so that a full disk fails before the first byte is written.
static SInt32 CFProperty_Reserve(CFProperty_LockedFile *file, CFIndex length) {
    if (length <= file->allocated) return 0;
    int reserved = posix_fallocate(file->fd, 0, (off_t)length);
    if (reserved == 0) file->allocated = length;
    // A file system that cannot reserve space is written without it.
    return reserved == EOPNOTSUPP || reserved == ENOSYS ? 0 : reserved;
}

// Rewrites the settings file in place (its disk reserved before) and syncs it.
// *outTouched: whether any byte of the old content may have changed.
static SInt32 CFProperty_Rewrite(CFProperty_LockedFile *file, CFDataRef data, Boolean *outTouched) {
    *outTouched = false;
    const CFIndex length = CFDataGetLength(data);
    const UInt8 *bytes = CFDataGetBytePtr(data);
    CFIndex written = 0;
    while (written < length) {
        *outTouched = true;
        ssize_t put = pwrite(file->fd, bytes + written, (size_t)(length - written), (off_t)written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        written += put;
    }
    // Nothing of the old content lies beyond a file that did not shrink.
    if (file->length > length && ftruncate(file->fd, (off_t)length) != 0) return errno;
    file->length = length;
    while (fdatasync(file->fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// The double-write file for a writer: opened, or made beside the settings file
// (readable and writable by every account, as the settings file is). It must
// be a regular file with no other name, like the settings file.
static SInt32 CFProperty_OpenDoubleWriteForWriting(int folder, const char *path, CFProperty_LockedFile *file) {
    char doubleWritePath[1100];
    if (!CFProperty_DoubleWritePath(path, doubleWritePath, sizeof doubleWritePath)) return ENAMETOOLONG;
    int fd = FolderWalkOpenAt(folder, doubleWritePath, O_RDWR | kOpenFlags, 0);
    if (fd < 0 && errno == ENOENT) {
        fd = FolderWalkOpenAt(folder, doubleWritePath, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0666);
        if (fd >= 0) {
            file->createdDoubleWrite = true;
            if (fchmod(fd, 0666) != 0) {
                SInt32 status = errno;
                file->doubleWriteFd = fd;
                return status;
            }
        } else if (errno == EEXIST) {
            fd = FolderWalkOpenAt(folder, doubleWritePath, O_RDWR | kOpenFlags, 0);
        }
    }
    if (fd < 0) return errno == EISDIR ? EINVAL : errno;
    file->doubleWriteFd = fd;
    CFProperty_FileFacts facts;
    if (CFProperty_FactsOf(fd, &facts) != 0) return errno;
    if (!S_ISREG(facts.mode)) return EINVAL;
    file->doubleWriteAllocated = (CFIndex)facts.blocks * 512;
    return facts.nlink == 1 ? 0 : EMLINK;
}

// A record left pending by a writer that died: the file is rewritten from it
// before anything else.
static SInt32 CFProperty_Repair(CFProperty_LockedFile *file) {
    CFDoubleWriteRecord record;
    SInt32 status = CFDoubleWrite_Read(file->doubleWriteFd, &record);
    file->generation = record.generation;
    if (status == 0 && record.pending) {
        Boolean touched = false;
        status = CFProperty_Reserve(file, CFDataGetLength(record.content));
        if (status == 0) status = CFProperty_Rewrite(file, record.content, &touched);
        if (status == 0) status = CFDoubleWrite_MarkDone(file->doubleWriteFd);
    }
    CFDoubleWrite_Clear(&record);
    return status;
}

SInt32 CFProperty_OpenLockedFileForWriting(int folder, const char *path, Boolean create, CFProperty_LockedFile *file) {
    memset(file, 0, sizeof *file);
    file->fd = file->doubleWriteFd = -1;
    SInt32 status = ESTALE;
    for (int attempt = 0; attempt < kReopenAttempts && status == ESTALE; attempt++) {
        Boolean created = false;
        int fd = FolderWalkOpenAt(folder, path, O_RDWR | kOpenFlags, 0);
        if (fd < 0 && errno == ENOENT && create) {
            created = true;
            fd = FolderWalkOpenAt(folder, path, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0666);
            if (fd < 0 && errno == EEXIST) continue;  // made by someone else in between: open theirs
        }
        if (fd < 0) return errno;
        CFProperty_FileFacts locked;
        status = CFProperty_LockOpened(fd, folder, path, LOCK_EX, &locked);
        if (status == 0) {
            file->fd = fd;
            // Between the creation and the lock another writer may have
            // locked, filled and left the file: then it is theirs as well.
            file->created = created && locked.size == 0;
            file->length = (CFIndex)locked.size;
            file->allocated = (CFIndex)locked.blocks * 512;
        } else {
            close(fd);
        }
    }
    if (status == 0) status = CFProperty_OpenDoubleWriteForWriting(folder, path, file);
    if (status == 0) status = CFProperty_Repair(file);
    return status;
}

SInt32 CFProperty_ReadLockedFile(const CFProperty_LockedFile *file, CFDataRef *outData) {
    return CFProperty_ReadWhole(file->fd, kCFPropertyFileMaxSize, outData);
}

SInt32 CFProperty_WriteLockedFile(CFProperty_LockedFile *file, CFDataRef data) {
    const CFIndex length = CFDataGetLength(data);
    if (length > kCFPropertyFileMaxSize) return EFBIG;
    SInt32 status = CFDoubleWrite_Reserve(file->doubleWriteFd, length, &file->doubleWriteAllocated);
    if (status == 0) status = CFProperty_Reserve(file, length);
    if (status != 0) return status;
    status = CFDoubleWrite_WritePending(file->doubleWriteFd, data, file->generation + 1);
    Boolean touched = false;
    if (status == 0) {
        file->generation++;
        status = CFProperty_Rewrite(file, data, &touched);
    }
    // A record whose file is untouched is taken back; one whose file was partly
    // rewritten stays, so that readers take its whole content.
    if (status != 0 && touched) {
        file->leftPending = true;
    } else {
        SInt32 done = CFDoubleWrite_MarkDone(file->doubleWriteFd);
        if (status == 0 && done != 0) file->leftPending = true;
    }
    return status;
}

// Removes what the path (absolute) names below its folder, if it is still the
// file that `fd` has open.
static void CFProperty_UnlinkIfStillNamed(int fd, const char *path) {
    // Through the folder itself, so that what is removed is the entry checked.
    int folder = -1;
    const char *name = NULL;
    if (FolderWalkOpenParent(path, -1, &folder, &name) != 0) return;
    CFProperty_FileFacts opened, named;
    if (CFProperty_FactsOf(fd, &opened) == 0 && CFProperty_FactsAt(folder, name, AT_SYMLINK_NOFOLLOW, &named) == 0 &&
        opened.dev == named.dev && opened.ino == named.ino) {
        unlinkat(folder, name, 0);
    }
    close(folder);
}

void CFProperty_CloseLockedFile(CFProperty_LockedFile *file, const char *path, Boolean failed) {
    // A file made by this write and never filled would read as no file at best;
    // the lock is still held while it goes.
    if (failed && !file->leftPending) {
        char doubleWritePath[1100];
        if (file->createdDoubleWrite && file->doubleWriteFd >= 0 &&
            CFProperty_DoubleWritePath(path, doubleWritePath, sizeof doubleWritePath)) {
            CFProperty_UnlinkIfStillNamed(file->doubleWriteFd, doubleWritePath);
        }
        if (file->created && file->fd >= 0) CFProperty_UnlinkIfStillNamed(file->fd, path);
    }
    if (file->doubleWriteFd >= 0) close(file->doubleWriteFd);
    if (file->fd >= 0) close(file->fd);
    file->fd = file->doubleWriteFd = -1;
}
