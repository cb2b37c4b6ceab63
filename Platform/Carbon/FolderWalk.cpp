#include <Carbon/FolderWalk.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// As the kernel: more links than this in one lookup is a loop.
const int kMaxLinks = 40;

bool TrustedOwner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// No account but root and the caller could have placed the link in the
// folder. A folder every account may write is never trusted, sticky or not:
// whatever is at a name there may have been put there in a race with whoever
// made the entry.
bool TrustsLink(const struct stat &link, const struct stat &folder) {
    if (!TrustedOwner(link.st_uid) || !TrustedOwner(folder.st_uid)) return false;
    if ((folder.st_mode & S_IWOTH) != 0) return false;
    return (folder.st_mode & S_IWGRP) == 0 || (folder.st_mode & S_ISVTX) != 0;
}

// Pushes the components of `path` so that the first comes off the back first.
void PushComponents(std::vector<std::string> &pending, const char *path) {
    std::vector<std::string> components;
    const char *start = path;
    for (const char *cursor = path;; cursor++) {
        if (*cursor != '/' && *cursor != '\0') continue;
        if (cursor > start && !(cursor - start == 1 && *start == '.')) components.emplace_back(start, cursor - start);
        if (*cursor == '\0') break;
        start = cursor + 1;
    }
    pending.insert(pending.end(), components.rbegin(), components.rend());
}

int OpenRoot() {
    return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Fails and keeps errno across the closing of what the walk holds.
int Fail(int error, int fd1, int fd2 = -1) {
    if (fd1 >= 0) close(fd1);
    if (fd2 >= 0) close(fd2);
    return error;
}

// The whole lookup with no link allowed anywhere; ENOSYS on a kernel without it.
int OpenWithoutLinks(int at, const char *path, int flags, mode_t mode) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = (unsigned long long)flags;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return (int)syscall(SYS_openat2, at, path, &how, sizeof how);
}

// The kernel lacks the lookup without links, or a filter refuses it: the walk
// gives the real answer.
bool NoDirectLookup(int error) {
    return error == ENOSYS || error == EPERM;
}

// The walk of a folder path from `at` (from the root when the path is absolute).
int OpenFolderAt(int at, const char *path, int createMode, int *outFd) {
    int direct = OpenWithoutLinks(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (direct >= 0) {
        *outFd = direct;
        return 0;
    }
    if (errno != ELOOP && !NoDirectLookup(errno) && !(errno == ENOENT && createMode >= 0)) return errno;
    std::vector<std::string> pending;
    PushComponents(pending, path);
    int current = path[0] == '/' ? OpenRoot() : openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) return errno;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        int next = openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && createMode >= 0) {
            if (mkdirat(current, name.c_str(), (mode_t)createMode) == 0) {
                FolderWalkNoteMade(current, name.c_str());
            } else if (errno != EEXIST) {
                return Fail(errno, current);
            }
            next = openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) return Fail(errno, current);
        struct stat entry;
        if (fstat(next, &entry) != 0) return Fail(errno, current, next);
        if (S_ISDIR(entry.st_mode)) {
            close(current);
            current = next;
            continue;
        }
        if (!S_ISLNK(entry.st_mode)) return Fail(ENOTDIR, current, next);
        struct stat folder;
        if (fstat(current, &folder) != 0) return Fail(errno, current, next);
        if (++links > kMaxLinks || !TrustsLink(entry, folder)) return Fail(ELOOP, current, next);
        char target[PATH_MAX];
        ssize_t length = readlinkat(next, "", target, sizeof target - 1);
        if (length < 0) return Fail(errno, current, next);
        close(next);
        if (length == 0) return Fail(ENOENT, current);
        target[length] = '\0';
        if (target[0] == '/') {
            close(current);
            current = OpenRoot();
            if (current < 0) return errno;
        }
        PushComponents(pending, target);
    }
    *outFd = current;
    return 0;
}

// A folder made while noting: its folder (a descriptor of its own), its name
// and its identity.
struct MadeFolder {
    int parent;
    std::string name;
    dev_t dev;
    ino_t ino;
};

struct Noting {
    std::vector<std::size_t> marks;  // where each open pair began
    std::vector<MadeFolder> made;
};

thread_local Noting sNoting;

void RemoveMade(const MadeFolder &folder) {
    struct stat now;
    if (fstatat(folder.parent, folder.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
        now.st_dev == folder.dev && now.st_ino == folder.ino) {
        unlinkat(folder.parent, folder.name.c_str(), AT_REMOVEDIR);  // fails, as it should, when not empty
    }
}

// The folder part of `path`, whose last slash is `slash` (none: the folder it is relative to).
std::string FolderPart(const char *path, const char *slash) {
    if (slash == nullptr) return ".";
    return slash == path ? std::string("/") : std::string(path, static_cast<std::size_t>(slash - path));
}

}  // namespace

extern "C" void FolderWalkBeginNoting(void) {
    sNoting.marks.push_back(sNoting.made.size());
}

extern "C" void FolderWalkEndNoting(Boolean removeNoted) {
    if (sNoting.marks.empty()) return;
    const std::size_t mark = sNoting.marks.back();
    sNoting.marks.pop_back();
    const bool outermost = sNoting.marks.empty();
    if (!removeNoted && !outermost) return;
    while (sNoting.made.size() > mark) {
        MadeFolder &folder = sNoting.made.back();
        if (removeNoted) RemoveMade(folder);
        close(folder.parent);
        sNoting.made.pop_back();
    }
}

extern "C" void FolderWalkNoteMade(int parent, const char *name) {
    if (sNoting.marks.empty()) return;
    struct stat made;
    if (fstatat(parent, name, &made, AT_SYMLINK_NOFOLLOW) != 0) return;
    int held = fcntl(parent, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return;
    sNoting.made.push_back(MadeFolder{held, name, made.st_dev, made.st_ino});
}

extern "C" int FolderWalkOpenFolder(const char *path, int createMode, int *outFd) {
    *outFd = -1;
    if (path == nullptr || path[0] != '/') return EINVAL;
    return OpenFolderAt(AT_FDCWD, path, createMode, outFd);
}

extern "C" int FolderWalkOpenParent(const char *path, int createMode, int *outFd, const char **outName) {
    *outFd = -1;
    *outName = nullptr;
    if (path == nullptr || path[0] != '/') return EINVAL;
    const char *slash = std::strrchr(path, '/');
    int status = OpenFolderAt(AT_FDCWD, FolderPart(path, slash).c_str(), createMode, outFd);
    if (status == 0) *outName = slash + 1;
    return status;
}

extern "C" int FolderWalkOpenAt(int at, const char *path, int flags, mode_t mode) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    flags |= O_NOFOLLOW;
    int fd = OpenWithoutLinks(at, path, flags, mode);
    if (fd >= 0 || (errno != ELOOP && !NoDirectLookup(errno))) return fd;
    // A link somewhere on the way (or as the file itself): walk it.
    const char *slash = std::strrchr(path, '/');
    int folder = -1;
    int status = OpenFolderAt(at, FolderPart(path, slash).c_str(), -1, &folder);
    if (status != 0) {
        errno = status;
        return -1;
    }
    fd = openat(folder, slash == nullptr ? path : slash + 1, flags, mode);
    int error = errno;
    close(folder);
    errno = error;
    return fd;
}

extern "C" int FolderWalkOpen(const char *path, int flags, mode_t mode) {
    return FolderWalkOpenAt(AT_FDCWD, path, flags, mode);
}
