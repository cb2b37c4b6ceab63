#include <Carbon/Folders.h>
#include <Carbon/FolderWalk.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Test re-rooting, never honoured in a set-user-ID or otherwise secure process:
// appends the root folder's path (without a closing slash) to `path`.
void AppendRoot(std::string &path) {
    static const bool secure = getauxval(AT_SECURE) != 0;  // fixed for the process's life
    if (secure) return;
    const char *root = std::getenv("CANTOR_FOLDER_ROOT");
    if (root == nullptr || root[0] != '/') return;
    size_t length = std::strlen(root);
    while (length > 1 && root[length - 1] == '/') length--;
    path.append(root, length);
}

// The real user's home from the password database, appended to `path`. Every
// settings call looks it up, so it is kept for the life of the process, per
// real user id.
bool AppendHomeOfRealUser(std::string &path) {
    static std::mutex mutex;
    static uid_t cachedUid = static_cast<uid_t>(-1);
    static std::string cachedHome;
    const uid_t uid = getuid();
    std::lock_guard<std::mutex> lock(mutex);
    if (uid != cachedUid) {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        struct passwd pw, *result = nullptr;
        if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr || pw.pw_dir == nullptr ||
            pw.pw_dir[0] != '/')
            return false;
        std::string home = pw.pw_dir;
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        cachedUid = uid;
        cachedHome = std::move(home);
    }
    path.append(cachedHome);
    return true;
}

OSErr StatusToOSErr(int status) {
    switch (status) {
    case 0: return noErr;
    case ENOENT: return fnfErr;
    case ENOTDIR: return dirNFErr;
    case EACCES:
    case EPERM:
    case ELOOP: return permErr;  // ELOOP: a link someone else could have planted
    default: return ioErr;
    }
}

// mkdir -p through the link-checking walk; a folder made here gets `mode`
// exactly (whatever the creation mask). On noErr *outFd is the folder's descriptor.
OSErr MakeFolders(const std::string &path, mode_t mode, bool create, int *outFd) {
    int status = FolderWalkOpenFolder(path.c_str(), -1, outFd);
    if (status == 0) return noErr;
    if (!create && status != ENOTDIR && status != ELOOP) return fnfErr;
    if (status != ENOENT || !create) return StatusToOSErr(status);
    int parent = -1;
    const char *name = nullptr;
    status = FolderWalkOpenParent(path.c_str(), 0755, &parent, &name);
    if (status != 0) return StatusToOSErr(status);
    if (mkdirat(parent, name, mode & 0777) == 0) {
        FolderWalkNoteMade(parent, name);
    } else if (errno != EEXIST) {
        status = errno;
    }
    if (status == 0) {
        int made = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made < 0) {
            status = errno;
        } else if (fchmod(made, mode) != 0) {
            status = EPERM;
            close(made);
        } else {
            *outFd = made;
        }
    }
    close(parent);
    return StatusToOSErr(status);
}

// Where a folder type lies, and the mode it is made with.
// The path is built in place, in one buffer.
OSErr FolderPathOf(FSVolumeRefNum vRefNum, OSType folderType, std::string &path, mode_t &mode) {
    mode = 0755;
    path.clear();
    path.reserve(256);  // one allocation for the usual path
    if (folderType == kSharedUserDataFolderType) {
        if (vRefNum != kOnAppropriateDisk && vRefNum != kOnSystemDisk && vRefNum != kLocalDomain && vRefNum != kUserDomain) return fnfErr;
        AppendRoot(path);
        path.append("/var/lib/cantor/Shared");
        mode = 01777;  // every account writes here; the sticky bit keeps them from each other's files
        return noErr;
    }
    if (vRefNum != kUserDomain) return fnfErr;
    const char *below = nullptr;
    switch (folderType) {
    case kDomainTopLevelFolderType: below = ""; break;
    case kPreferencesFolderType: below = "/.config"; break;
    case kApplicationSupportFolderType: below = "/.local/share"; break;
    case kTemporaryFolderType: below = "/.cache/TemporaryItems"; mode = 0700; break;
    default: return fnfErr;
    }
    AppendRoot(path);
    if (!AppendHomeOfRealUser(path)) return fnfErr;
    path.append(below);
    return noErr;
}

OSErr MakeRef(const std::string &path, FSRef *foundRef) {
    if (path.size() >= sizeof foundRef->path) return paramErr;
    std::memcpy(foundRef->path, path.c_str(), path.size() + 1);
    return noErr;
}

}  // namespace

extern "C" OSErr FSFindFolderAndOpen(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder, FSRef *foundRef,
                                     int *outFd) {
    if (outFd != nullptr) *outFd = -1;
    if (foundRef == nullptr) return paramErr;
    std::string path;
    mode_t mode;
    OSErr err = FolderPathOf(vRefNum, folderType, path, mode);
    if (err != noErr) return err;
    // Checked before anything is made: a path too long for the reference makes no folder.
    if (path.size() >= sizeof foundRef->path) return paramErr;
    int fd = -1;
    err = MakeFolders(path, mode, createFolder, &fd);
    if (err != noErr) return err;
    if (outFd != nullptr) {
        *outFd = fd;
    } else {
        close(fd);
    }
    return MakeRef(path, foundRef);
}

extern "C" OSErr FSGetFolderPath(FSVolumeRefNum vRefNum, OSType folderType, FSRef *foundRef) {
    if (foundRef == nullptr) return paramErr;
    std::string path;
    mode_t mode;
    OSErr err = FolderPathOf(vRefNum, folderType, path, mode);
    return err != noErr ? err : MakeRef(path, foundRef);
}

extern "C" OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder, FSRef *foundRef) {
    return FSFindFolderAndOpen(vRefNum, folderType, createFolder, foundRef, nullptr);
}
