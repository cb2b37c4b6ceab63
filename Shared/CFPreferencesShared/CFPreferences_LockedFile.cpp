#include "CFPreferences_LockedFile.h"
#include "CFPreferences_SharedAppValuePrivate.h"

#include <Carbon/Carbon.h>
#include <Carbon/FolderWalk.h>

#include <errno.h>
#include <fcntl.h>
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

SInt32 CFProperty_ReadFileLocked(int folder, const char *path, CFDataRef *outData) {
    *outData = NULL;
    SInt32 status = ESTALE;
    for (int attempt = 0; attempt < kReopenAttempts && status == ESTALE; attempt++) {
        int fd = FolderWalkOpenAt(folder, path, O_RDONLY | kOpenFlags, 0);
        if (fd < 0) return errno;
        status = CFProperty_LockOpened(fd, folder, path, LOCK_SH, NULL);
        if (status == 0) status = CFProperty_ReadLockedFile(fd, outData);
        // Content read under the lock was the file's at that moment, whatever
        // the path names since. Only an empty file may be one a failed writer
        // has just removed: then the name decides.
        if (status == 0 && CFDataGetLength(*outData) == 0) {
            CFProperty_FileFacts opened, named;
            if (CFProperty_FactsOf(fd, &opened) != 0) {
                status = errno;
            } else {
                status = CFProperty_CheckStillNamed(&opened, folder, path, &named);
            }
            if (status != 0) {
                CFRelease(*outData);
                *outData = NULL;
            }
        }
        close(fd);
    }
    return status;
}

SInt32 CFProperty_OpenLockedFileForWriting(int folder, const char *path, Boolean create, int *outFd, Boolean *outCreated,
                                           CFIndex *outAllocated) {
    *outFd = -1;
    *outCreated = false;
    *outAllocated = 0;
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
            *outFd = fd;
            // Between the creation and the lock another writer may have
            // locked, filled and left the file: then it is theirs as well.
            *outCreated = created && locked.size == 0;
            *outAllocated = (CFIndex)locked.blocks * 512;
            return 0;
        }
        close(fd);
    }
    return status;
}

SInt32 CFProperty_ReadLockedFile(int fd, CFDataRef *outData) {
    *outData = NULL;
    // Read to the end rather than trusting the size: one byte more than the
    // limit tells a file that is too large. A small file (the usual one) is
    // read on the stack and copied once.
    UInt8 small[4096];
    size_t capacity = sizeof small;
    size_t length = 0;
    UInt8 *bytes = small;
    SInt32 status = 0;
    for (;;) {
        if (length == capacity) {
            if (capacity > kCFPropertyFileMaxSize) {
                status = EFBIG;
                break;
            }
            capacity = capacity * 4 > kCFPropertyFileMaxSize + 1 ? kCFPropertyFileMaxSize + 1 : capacity * 4;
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
    if (status == 0 && length > kCFPropertyFileMaxSize) status = EFBIG;
    if (status == 0) {
        *outData = CFDataCreate(kCFAllocatorDefault, bytes, (CFIndex)length);
        if (*outData == NULL) status = ENOMEM;
    }
    if (bytes != small) free(bytes);
    return status;
}

SInt32 CFProperty_WriteLockedFile(int fd, CFDataRef data, CFIndex previousLength, CFIndex allocated) {
    const CFIndex length = CFDataGetLength(data);
    if (length > kCFPropertyFileMaxSize) return EFBIG;
    const UInt8 *bytes = CFDataGetBytePtr(data);
    // Blocks the file already has are rewritten without asking for more.
    if (length > allocated) {
        int reserved = posix_fallocate(fd, 0, (off_t)length);
        // A file system that cannot reserve space is written without it.
        if (reserved != 0 && reserved != EOPNOTSUPP && reserved != ENOSYS) return reserved;
    }
    CFIndex written = 0;
    while (written < length) {
        ssize_t put = pwrite(fd, bytes + written, (size_t)(length - written), (off_t)written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        written += put;
    }
    // Nothing of the old content lies beyond a file that did not shrink.
    if ((previousLength < 0 || previousLength > length) && ftruncate(fd, (off_t)length) != 0) return errno;
    return 0;
}

void CFProperty_UnlinkLockedFile(int fd, const char *path) {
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

void CFProperty_CloseLockedFile(int fd) {
    if (fd >= 0) close(fd);
}
