/*
 * Carries out File Manager calls on POSIX files, with an FSRef holding nothing but a path. Calls
 * that take a parent and a name build the path in ChildPath, which validates and converts the
 * name, then make the system call and save the path with StoreRef. The other calls use the stored
 * path afresh each time, so a ref goes stale when its object is moved or deleted. System failures
 * mostly pass through ErrnoToOSErr. The uptime and executable path calls at the end stand apart
 * from refs.
 */
#include <Carbon/FileManager.h>

#include <Clock/PlatformClock.h>
#include <CoreFoundation/CFURL.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

namespace {

// Call it with errno before anything else can change it. Errors without a case of their own become
// ioErr.
OSErr ErrnoToOSErr(int err) {
    switch (err) {
    case 0: return noErr;
    case ENOENT: return fnfErr;
    case ENOTDIR: return dirNFErr;
    case EEXIST: return dupFNErr;
    case ENOTEMPTY: return fBsyErr;
    case EBUSY: return fBsyErr;
    case EACCES:
    case EPERM:
    case EROFS: return permErr;
    case ENAMETOOLONG: return bdNamErr;
    case ENOSPC: return dskFulErr;
    case ENOMEM: return memFullErr;
    case EINVAL: return paramErr;
    default: return ioErr;
    }
}

// UTF-16 name to UTF-8; false for an unpaired surrogate or a name no
// directory can hold.
bool NameToUTF8(UniCharCount length, const UniChar *name, std::string &out) {
    // The limit counts UTF-16 units, not bytes: 255 units can become 765 bytes of UTF-8, and a
    // name too long for the file system is then refused by the system call with ENAMETOOLONG,
    // which also maps to bdNamErr.
    if (!name || length == 0 || length > 255) return false;
    out.clear();
    for (UniCharCount i = 0; i < length; ++i) {
        UInt32 c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= length || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600, written below as F0 9F 98 80. The extra increment skips the low
            // half.
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        // A zero would cut the C path short, and a slash would make the name reach into another
        // directory.
        if (c == 0 || c == '/') return false;
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            // Two bytes hold 11 bits, five in the first and six in the second: U+00E9 becomes C3
            // A9.
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    // These two name the directory itself and its parent, not a child.
    return out != "." && out != "..";
}

OSErr ChildPath(const FSRef *parentRef, UniCharCount length, const UniChar *name, std::string &path) {
    if (!parentRef) return paramErr;
    std::string leaf;
    if (!NameToUTF8(length, name, leaf)) return bdNamErr;
    path = parentRef->path;
    // The root already ends in a slash: "/" with "tmp" gives "/tmp", while "/home" with "tmp"
    // gives "/home/tmp".
    if (path.empty() || path.back() != '/') path += '/';
    path += leaf;
    // Equal length is refused too, because the terminating zero needs a byte. StoreRef relies on
    // this check.
    if (path.size() >= sizeof(parentRef->path)) return bdNamErr;
    return noErr;
}

// Does no length check: the path must be shorter than the ref's buffer. The memset supplies the
// terminating zero. A null ref means the caller does not want the result.
void StoreRef(const std::string &path, FSRef *ref) {
    if (!ref) return;
    memset(ref->path, 0, sizeof(ref->path));
    memcpy(ref->path, path.c_str(), path.size());
}

// File systems that record no POSIX ownership.
bool VolumeIgnoresOwnership(const char *path) {
    struct statfs info;
    // When the volume cannot be queried, it counts as one that records ownership.
    if (statfs(path, &info) != 0) return false;
    switch ((unsigned long)info.f_type) {
    case 0x4d44UL:      // FAT
    case 0x2011BAB0UL:  // exFAT
    case 0x5346544eUL:  // NTFS
    case 0x9660UL:      // ISO 9660
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x517BUL:      // SMB
        return true;
    default:
        return false;
    }
}

constexpr UInt32 kUnknownGroupID = 99;

}  // namespace

OSErr FSMakeFSRefUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name, TextEncoding textEncodingHint,
                         FSRef *newRef) {
    std::string path;
    OSErr err = ChildPath(parentRef, nameLength, name, path);
    if (err != noErr) return err;
    struct stat sb;
    // lstat looks at the link itself, so a symbolic link whose target is missing still gets a ref.
    if (lstat(path.c_str(), &sb) != 0) return ErrnoToOSErr(errno);
    StoreRef(path, newRef);
    return noErr;
}

OSErr FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name, FSCatalogInfoBitmap whichInfo,
                               const FSCatalogInfo *catalogInfo, FSRef *newRef, FSSpecPtr newSpec, UInt32 *newDirID) {
    std::string path;
    OSErr err = ChildPath(parentRef, nameLength, name, path);
    if (err != noErr) return err;
    if (mkdir(path.c_str(), 0777) != 0) return ErrnoToOSErr(errno);
    StoreRef(path, newRef);
    if (newDirID) {
        struct stat sb;
        *newDirID = stat(path.c_str(), &sb) == 0 ? (UInt32)sb.st_ino : 0;
    }
    // The directory already exists here and newRef is filled, so an error from this step does not
    // mean that nothing was created. A mode set this way goes through chmod and is not reduced by
    // the umask.
    if (whichInfo != kFSCatInfoNone && catalogInfo) {
        // A separate ref is needed because newRef may be null.
        FSRef made;
        StoreRef(path, &made);
        return FSSetCatalogInfo(&made, whichInfo, catalogInfo);
    }
    return noErr;
}

OSErr FSCreateFileUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name, FSCatalogInfoBitmap whichInfo,
                          const FSCatalogInfo *catalogInfo, FSRef *newRef, FSSpecPtr newSpec) {
    std::string path;
    OSErr err = ChildPath(parentRef, nameLength, name, path);
    if (err != noErr) return err;
    // O_EXCL joins the test for an existing name and the creation in one step, and it also fails
    // on a symbolic link, even a dangling one.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return ErrnoToOSErr(errno);
    close(fd);
    StoreRef(path, newRef);
    if (whichInfo != kFSCatInfoNone && catalogInfo) {
        FSRef made;
        StoreRef(path, &made);
        return FSSetCatalogInfo(&made, whichInfo, catalogInfo);
    }
    return noErr;
}

OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo, HFSUniStr255 *outName,
                       FSSpecPtr fsSpec, FSRef *parentRef) {
    if (!ref) return paramErr;
    struct stat sb;
    if (lstat(ref->path, &sb) != 0) return ErrnoToOSErr(errno);
    if (catalogInfo) {
        // Fields that whichInfo does not ask for read as zero.
        memset(catalogInfo, 0, sizeof(*catalogInfo));
        if (whichInfo & kFSCatInfoNodeFlags) catalogInfo->nodeFlags = S_ISDIR(sb.st_mode) ? kFSNodeIsDirectoryMask : 0;
        if (whichInfo & kFSCatInfoDataSizes) catalogInfo->dataLogicalSize = (UInt64)sb.st_size;
        if (whichInfo & kFSCatInfoPermissions) {
            // The four 32-bit words are 16 bytes, the same size as FSPermissionInfo, which is laid
            // over them.
            FSPermissionInfo *permissions = (FSPermissionInfo *)catalogInfo->permissions;
            bool ignored = VolumeIgnoresOwnership(ref->path);
            permissions->userID = (UInt32)sb.st_uid;
            permissions->groupID = ignored ? kUnknownGroupID : (UInt32)sb.st_gid;
            // Keeps the file type bits along with the permissions: a regular file with 0644 gives
            // 0100644.
            permissions->mode = (UInt16)(sb.st_mode & 0xFFFF);
            permissions->userAccess = 0;
        }
    }
    if (outName) {
        memset(outName, 0, sizeof(*outName));
        const char *slash = strrchr(ref->path, '/');
        const char *leaf = slash ? slash + 1 : ref->path;
        for (const char *c = leaf; *c && outName->length < 255; ++c) outName->unicode[outName->length++] = (UniChar)(unsigned char)*c;
    }
    if (parentRef) {
        std::string parent = ref->path;
        size_t slash = parent.rfind('/');
        // Cuts at the last slash: "/a/b" gives "/a". For "/a" the slash is at 0 and the cut would
        // leave nothing, so the root is given explicitly.
        parent = slash == 0 ? "/" : parent.substr(0, slash == std::string::npos ? 0 : slash);
        StoreRef(parent, parentRef);
    }
    return noErr;
}

OSErr FSSetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo) {
    if (!ref || !catalogInfo) return paramErr;
    struct stat sb;
    if (lstat(ref->path, &sb) != 0) return ErrnoToOSErr(errno);
    // Permissions are the only information applied; other bits in whichInfo are accepted and have
    // no effect.
    if (whichInfo & kFSCatInfoPermissions) {
        const FSPermissionInfo *permissions = (const FSPermissionInfo *)catalogInfo->permissions;
        if (permissions->userID != (UInt32)sb.st_uid || permissions->groupID != (UInt32)sb.st_gid) {
            // Not being allowed to change ownership is not reported here.
            if (lchown(ref->path, (uid_t)permissions->userID, (gid_t)permissions->groupID) != 0 && errno != EPERM) {
                return ErrnoToOSErr(errno);
            }
        }
        // chmod follows symbolic links and would change the target, so links are skipped. The mask
        // drops the file type bits, so a mode read by FSGetCatalogInfo can be passed back as it
        // is.
        if (!S_ISLNK(sb.st_mode) && (permissions->mode & 07777) != (sb.st_mode & 07777)) {
            if (chmod(ref->path, permissions->mode & 07777) != 0) return ErrnoToOSErr(errno);
        }
    }
    return noErr;
}

OSErr FSDeleteObject(const FSRef *ref) {
    if (!ref) return paramErr;
    struct stat sb;
    if (lstat(ref->path, &sb) != 0) return ErrnoToOSErr(errno);
    // The type comes from lstat, so a symbolic link to a directory is unlinked and its target
    // stays.
    int result = S_ISDIR(sb.st_mode) ? rmdir(ref->path) : unlink(ref->path);
    // POSIX lets rmdir report a non-empty directory as EEXIST, which ErrnoToOSErr would turn into
    // dupFNErr.
    if (result != 0) return errno == EEXIST ? (OSErr)fBsyErr : ErrnoToOSErr(errno);
    return noErr;
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef *fsRef) {
    if (!fsRef) return nullptr;
    struct stat sb;
    // stat follows links, so a link to a directory gives a directory URL and a dangling link gives
    // null. The caller owns the returned URL.
    if (stat(fsRef->path, &sb) != 0) return nullptr;
    return CFURLCreateFromFileSystemRepresentation(allocator, (const UInt8 *)fsRef->path, (CFIndex)strlen(fsRef->path),
                                                   S_ISDIR(sb.st_mode));
}

AbsoluteTime UpTime(void) {
    UInt64 nanoseconds = (UInt64)Platform::CurrentClock().Now().count();
    AbsoluteTime time;
    // Splits the 64-bit count into halves: 5000000000 ns gives hi 1 and lo 705032704.
    time.hi = (UInt32)(nanoseconds >> 32);
    time.lo = (UInt32)(nanoseconds & 0xFFFFFFFFu);
    return time;
}

int _NSGetExecutablePath(char *buf, UInt32 *bufsize) {
    if (!bufsize) return -1;
    // readlink writes no terminating zero, so the array keeps one byte beyond the length it is
    // given.
    char path[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    if (length < 0) return -1;
    path[length] = '\0';
    UInt32 needed = (UInt32)length + 1;
    // A null buffer asks for the size: for "/usr/bin/app" the caller gets -1 and 13, and can call
    // again with 13 bytes.
    if (!buf || *bufsize < needed) {
        *bufsize = needed;
        return -1;
    }
    memcpy(buf, path, needed);
    *bufsize = needed;
    return 0;
}
