/*
 * Builds and removes a private copy of what the per-user step of an uninstall runs.
 * UninstallerCopyUserPart makes a uniquely named folder, fills it through descriptors of its
 * subfolders and answers paths into it; on an error after that it hands the folder to
 * UninstallerRemoveUserPart. The leftover sweep finds folders of earlier runs by the same prefix
 * and name length, so changing those constants changes what it recognises. Both removals go
 * through RemoveEntry. The file helpers answer errno values, which share the OSStatus result with
 * Carbon's codes.
 */
#include "UninstallerEngineUserPart.h"

#include <Carbon/Carbon.h>
#include <MoreUNIX.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies the file at source to name in the folder, as a new file of this
// account with the owner's permission bits of the source.
int CopyInto(int folder, const char *name, CFStringRef source) {
    std::string path = CFStringToStdString(source);
    // Not blocking: a FIFO in its place is refused, not waited on.
    int in = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat sb;
    // A directory or device gives EINVAL here, before a destination file has been created.
    int err = fstat(in, &sb) != 0 ? errno : S_ISREG(sb.st_mode) ? 0 : EINVAL;
    int out = -1;
    if (err == 0) {
        // O_EXCL turns an existing name into an error instead of overwriting it. The mask drops
        // group, other and set-id bits: a 0755 source asks for 0700, a 0644 one for 0600.
        out = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, sb.st_mode & S_IRWXU);
        if (out < 0) err = errno;
    }
    if (err == 0) err = MoreUNIXCopyDescriptorToDescriptor(in, out);
    // Closing can report a write error that came late, so it counts, but it must not replace an
    // earlier one.
    if (out >= 0 && close(out) != 0 && err == 0) err = errno;
    close(in);
    return err;
}

// Answers 0 or an errno value. After a failed write the partial file stays, to go when the caller
// removes the whole folder.
int WriteInto(int folder, const char *name, const std::string &text) {
    int out = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return errno;
    int err = MoreUNIXWrite(out, text.data(), text.size(), nullptr);
    if (close(out) != 0 && err == 0) err = errno;
    return err;
}

// A new folder in the folder, answered open (or -1 with errno set).
int MakeFolderIn(int folder, const char *name) {
    if (mkdirat(folder, name, 0700) != 0) return -1;
    return openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Null when the path is not valid UTF-8 or memory runs out; the caller does not release the
// result.
CFStringRef AutoreleasedPath(const std::string &path) {
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, path.c_str(), kCFStringEncodingUTF8);
    return text ? static_cast<CFStringRef>(CFAutorelease(text)) : nullptr;
}

// Removes name in the folder: a folder with what it holds, anything else
// (a link too) by itself.
void RemoveEntry(int parent, const char *name) {
    // These flags make the open fail for a file or a link, so the unlink below takes the entry
    // itself and never a link's target.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(parent, name, 0);
        return;
    }
    // From here the stream owns fd and closedir closes it; only when fdopendir fails is fd still
    // ours to close.
    if (DIR *dir = fdopendir(fd)) {
        while (struct dirent *entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) RemoveEntry(dirfd(dir), entry->d_name);
        }
        closedir(dir);
    } else {
        close(fd);
    }
    // A folder can only be removed once empty, hence after the loop.
    unlinkat(parent, name, AT_REMOVEDIR);
}

constexpr char kCopyPrefix[] = "Cantor Uninstaller.";
// Without the terminating null: 19 characters.
constexpr size_t kCopyPrefixLength = sizeof kCopyPrefix - 1;
constexpr char kCopyTemplate[] = "XXXXXX";  // mkdtemp's

// The account's temporary items folder.
OSStatus TemporaryItems(std::string &path, Boolean create) {
    FSRef folder;
    UInt8 buffer[PATH_MAX];
    OSStatus err = FSFindFolder(kUserDomain, kTemporaryFolderType, create, &folder);
    if (err == noErr) err = FSRefMakePath(&folder, buffer, sizeof buffer);
    if (err == noErr) path = reinterpret_cast<char *>(buffer);
    return err;
}

}  // namespace

OSStatus UninstallerCopyUserPart(CFStringRef bundle, CFStringRef script, CFStringRef pruneLoginItem, CFStringRef pruneMIDI,
                                 UninstallerUserPart &copy) {
    // An early return thus leaves an empty folder name, which removal ignores.
    copy = UninstallerUserPart();
    std::string folder;
    OSStatus err = TemporaryItems(folder, kCreateFolder);
    if (err != noErr) return err;
    // mkdtemp makes a folder of a new name that only this account can enter.
    folder = folder + "/" + kCopyPrefix + kCopyTemplate;
    // The six X are replaced in place, so folder holds the real name afterwards.
    if (mkdtemp(folder.data()) == nullptr) return errno;
    copy.folder = folder;

    int top = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Each step runs only if the one before succeeded. If "Contents" cannot be made, the later
    // descriptors stay -1 without a call, and errno still tells the first failure.
    int contents = top >= 0 ? MakeFolderIn(top, "Contents") : -1;
    int programs = contents >= 0 ? MakeFolderIn(contents, "MacOS") : -1;
    int resources = programs >= 0 ? MakeFolderIn(contents, "Resources") : -1;
    err = resources >= 0 ? 0 : errno;
    if (err == 0) err = CopyInto(resources, "usr_uninstall.ss", script);
    // A null bundle gives a file holding just the newline.
    if (err == 0) err = WriteInto(resources, "bundle-path.txt", (bundle ? CFStringToStdString(bundle) : std::string()) + "\n");
    if (err == 0 && pruneLoginItem) err = CopyInto(programs, "PruneLoginItem", pruneLoginItem);
    if (err == 0 && pruneMIDI) err = CopyInto(programs, "PruneMIDI", pruneMIDI);
    for (int fd : {resources, programs, contents, top}) {
        if (fd >= 0) close(fd);
    }
    if (err == noErr) {
        copy.script = AutoreleasedPath(folder + "/Contents/Resources/usr_uninstall.ss");
        if (pruneMIDI) copy.pruneMIDI = AutoreleasedPath(folder + "/Contents/MacOS/PruneMIDI");
        // A null pruneMIDI path is an error only when a program was given.
        if (copy.script == nullptr || (pruneMIDI && copy.pruneMIDI == nullptr)) err = memFullErr;
    }
    if (err != noErr) UninstallerRemoveUserPart(copy);
    return err;
}

void UninstallerRemoveUserPart(UninstallerUserPart &copy) {
    // The emptied name makes a second call do nothing.
    if (!copy.folder.empty()) RemoveEntry(AT_FDCWD, copy.folder.c_str());
    copy = UninstallerUserPart();
}

void UninstallerRemoveLeftoverUserParts(void) {
    std::string path;
    if (TemporaryItems(path, kDontCreateFolder) != noErr) return;
    int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = folder >= 0 ? fdopendir(folder) : nullptr;
    if (dir == nullptr) {
        if (folder >= 0) close(folder);
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        struct stat sb;
        // The name must be 19 + 6 = 25 characters, such as "Cantor Uninstaller.a1B2c3". fstatat
        // has to come before the tests that read sb, and as it does not follow links, a link with
        // a fitting name is skipped, like a folder of another account.
        if (strncmp(entry->d_name, kCopyPrefix, kCopyPrefixLength) != 0 || strlen(entry->d_name) != kCopyPrefixLength + sizeof kCopyTemplate - 1 ||
            fstatat(dirfd(dir), entry->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != geteuid())
            continue;
        fprintf(stderr, "Uninstaller: removing the copy of the per-user part an earlier run left at %s/%s\n", path.c_str(), entry->d_name);
        RemoveEntry(dirfd(dir), entry->d_name);
    }
    closedir(dir);
}
