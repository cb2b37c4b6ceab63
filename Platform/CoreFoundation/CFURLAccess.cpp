/*
 * Reads, overwrites and deletes the file a URL names, using plain POSIX calls. The three entry
 * points turn the URL into a path with cf::URLPath, refuse a null or unconvertible URL with
 * kCFURLImproperArgumentsError, and use URLError to turn errno into a CFURL code. errorCode may be
 * null; on success it is set to 0. The property arguments have no effect, except that reading sets
 * *properties to null.
 */
#include "CFInternal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cf {
bool URLPath(CFURLRef url, std::string &path);
}

// Errors outside these two groups, a full disk (ENOSPC) among them, come out as
// kCFURLUnknownError.
static SInt32 URLError(int err) {
    switch (err) {
    case ENOENT: case ENOTDIR: return kCFURLResourceNotFoundError;
    case EACCES: case EPERM: case EROFS: return kCFURLResourceAccessViolationError;
    default: return kCFURLUnknownError;
    }
}

extern "C" {

Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef, CFURLRef url, CFDataRef *resourceData, CFDictionaryRef *properties,
                                                 CFArrayRef, SInt32 *errorCode) {
    // Outputs are cleared before anything can fail, so a caller that gets false finds null, not a
    // stale pointer.
    if (properties) *properties = nullptr;
    if (resourceData) *resourceData = nullptr;
    std::string path;
    if (url == nullptr || !cf::URLPath(url, path)) {
        if (errorCode) *errorCode = kCFURLImproperArgumentsError;
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errorCode) *errorCode = URLError(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        if (errorCode) *errorCode = kCFURLResourceAccessViolationError;
        return false;
    }
    std::vector<UInt8> bytes;
    // The size is only a hint. The loop reads to end of file, so a file that grows or shrinks
    // meanwhile gives the bytes actually read.
    bytes.reserve(static_cast<size_t>(st.st_size));
    UInt8 buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so it is saved first.
            int err = errno;
            close(fd);
            if (errorCode) *errorCode = URLError(err);
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    close(fd);
    if (resourceData) *resourceData = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
    if (errorCode) *errorCode = 0;
    return true;
}

Boolean CFURLWriteDataAndPropertiesToResource(CFURLRef url, CFDataRef dataToWrite, CFDictionaryRef, SInt32 *errorCode) {
    std::string path;
    if (url == nullptr || dataToWrite == nullptr || !cf::URLPath(url, path)) {
        if (errorCode) *errorCode = kCFURLImproperArgumentsError;
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        if (errorCode) *errorCode = URLError(errno);
        return false;
    }
    auto fail = [&](SInt32 code) {
        close(fd);
        if (errorCode) *errorCode = code;
        return false;
    };
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(kCFURLResourceAccessViolationError);
    const UInt8 *bytes = CFDataGetBytePtr(dataToWrite);
    off_t size = CFDataGetLength(dataToWrite);
    // Reserve the whole new size first: a full disk fails here, before any
    // byte of the old content is overwritten.
    if (size > 0) {
        // posix_fallocate returns its error instead of setting errno. After EOPNOTSUPP or EINVAL
        // the writing goes on without a reservation.
        int err = posix_fallocate(fd, 0, size);
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) return fail(URLError(err));
    }
    off_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, bytes + done, static_cast<size_t>(size - done), done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(URLError(errno));
        done += n;
    }
    // Cuts the tail of a longer old file: 40 bytes written over 100 leave 60 to drop.
    if (ftruncate(fd, size) != 0) return fail(URLError(errno));
    if (close(fd) != 0) {
        if (errorCode) *errorCode = URLError(errno);
        return false;
    }
    if (errorCode) *errorCode = 0;
    return true;
}

Boolean CFURLDestroyResource(CFURLRef url, SInt32 *errorCode) {
    std::string path;
    if (url == nullptr || !cf::URLPath(url, path)) {
        if (errorCode) *errorCode = kCFURLImproperArgumentsError;
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a link to a directory is itself unlinked. rmdir takes only
    // an empty directory. When lstat fails, unlink runs and supplies the errno.
    int r = (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? rmdir(path.c_str()) : unlink(path.c_str());
    if (r != 0) {
        if (errorCode) *errorCode = URLError(errno);
        return false;
    }
    if (errorCode) *errorCode = 0;
    return true;
}

}  // extern "C"
