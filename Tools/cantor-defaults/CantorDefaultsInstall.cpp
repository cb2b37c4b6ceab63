#include "CantorDefaultsInstall.h"

#include "CFPreferences_DoubleWrite.h"
#include "CFPreferences_SharedFileAccess.h"
#include "VeltoUsbCantorPrefAppName.h"

#include <Carbon/Carbon.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// Every step works on descriptors: a folder is made in a descriptor of the
// folder holding it and then opened, and owner and mode are set on what was
// opened, never on a path, so an entry swapped in between (the shared folder
// is writable by every account) is never made root's. The shared folder is
// sticky: once an entry is root's, no other account can move it.

namespace {

// An entry that keeps being replaced under the step is given up after this many tries.
const int kAttempts = 8;

bool SameEntry(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `parent` still names what `opened` describes.
bool StillNamed(int parent, const char *name, const struct stat &opened) {
    struct stat named;
    return fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameEntry(named, opened);
}

// After a failure, nothing the step could not finish stays at the path: what
// is not a folder goes, and so does a folder the step made itself.
void RemoveAt(int parent, const char *name, const struct stat *made) {
    struct stat entry;
    if (fstatat(parent, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(entry.st_mode)) {
        unlinkat(parent, name, 0);
    } else if (made != nullptr && SameEntry(entry, *made)) {
        unlinkat(parent, name, AT_REMOVEDIR);
    }
}

// Makes `name` in `parent` a real folder of root's with the mode: a link or
// file there is removed, a folder kept with what it holds. *outFd: the folder.
int MakeRootsFolder(int parent, const char *name, mode_t mode, int *outFd) {
    *outFd = -1;
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        struct stat entry;
        bool made = false;
        if (fstatat(parent, name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISDIR(entry.st_mode)) {
                if (unlinkat(parent, name, 0) != 0 && errno != ENOENT) return errno;
                continue;
            }
        } else if (errno != ENOENT) {
            return errno;
        } else if (mkdirat(parent, name, 0700) == 0) {
            made = true;
        } else if (errno == EEXIST) {
            continue;
        } else {
            return errno;
        }
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)) continue;
        if (fd < 0) return errno;
        struct stat opened;
        int status = fstat(fd, &opened) != 0 ? errno : 0;
        if (status == 0 && (fchown(fd, 0, 0) != 0 || fchmod(fd, mode) != 0)) status = errno;
        // Root's now, so it can no longer be moved; but it may have been
        // moved before, and something else put at the path.
        if (status == 0 && StillNamed(parent, name, opened)) {
            *outFd = fd;
            return 0;
        }
        close(fd);
        if (status != 0) {
            RemoveAt(parent, name, made ? &opened : nullptr);
            return status;
        }
    }
    RemoveAt(parent, name, nullptr);
    return EAGAIN;
}

// Makes `name` in `folder` (root's, so no one else changes what it holds) a
// regular file of root's with the mode, with no other name: a link there, or
// a second name of a file elsewhere, is removed; a file kept with its values.
int MakeRootsFile(int folder, const char *name, mode_t mode) {
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        struct stat entry;
        int fd = -1;
        if (fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(entry.st_mode) || (S_ISREG(entry.st_mode) && entry.st_nlink > 1)) {
                if (unlinkat(folder, name, 0) != 0 && errno != ENOENT) return errno;
                continue;
            }
            if (!S_ISREG(entry.st_mode)) return EISDIR;
            fd = openat(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } else if (errno != ENOENT) {
            return errno;
        } else {
            fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue;
        }
        if (fd < 0) return errno;
        struct stat opened;
        int status = fstat(fd, &opened) != 0 ? errno : 0;
        if (status == 0 && (!S_ISREG(opened.st_mode) || opened.st_nlink != 1)) status = EISDIR;
        if (status == 0 && (fchown(fd, 0, 0) != 0 || fchmod(fd, mode) != 0)) status = errno;
        close(fd);
        return status;
    }
    return EAGAIN;
}

std::string PathOf(OSType folderType) {
    FSRef ref;
    char path[1024];
    if (FSGetFolderPath(kUserDomain, folderType, &ref) != noErr || FSRefMakePath(&ref, (UInt8 *)path, sizeof path) != noErr) {
        return "";
    }
    return path;
}

// The components of the preferences folder below the home folder (".config").
std::vector<std::string> SettingsFolderComponents() {
    const std::string home = PathOf(kDomainTopLevelFolderType);
    const std::string prefs = PathOf(kPreferencesFolderType);
    std::vector<std::string> components;
    if (home.empty() || prefs.size() <= home.size() + 1 || prefs.compare(0, home.size(), home) != 0) return components;
    std::string relative = prefs.substr(home.size() + 1);
    for (size_t start = 0, end; start < relative.size(); start = end + 1) {
        end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) components.push_back(relative.substr(start, end - start));
    }
    return components;
}

class Installer {
public:
    Installer(FILE *out, FILE *err) : fOut(out), fErr(err) {}
    ~Installer() {
        if (fFolder >= 0) close(fFolder);
    }
    int Run(const char *version);

private:
    int Fail(const std::string &what, int status) {
        fprintf(fErr, "cantor-defaults: install: %s: %s\n", what.c_str(), strerror(status));
        return 1;
    }
    FILE *fOut;
    FILE *fErr;
    int fFolder = -1;
};

int Installer::Run(const char *version) {
    if (geteuid() != 0) {
        fprintf(fErr, "cantor-defaults: install: only root can lay out the shared settings so that no account owns them\n");
        return 1;
    }
    // The shared folder (made by the lookup, its way checked): root's, 01777.
    FSRef ref;
    char sharedPath[1024];
    int shared = -1;
    if (FSFindFolderAndOpen(kOnAppropriateDisk, kSharedUserDataFolderType, kCreateFolder, &ref, &shared) != noErr ||
        FSRefMakePath(&ref, (UInt8 *)sharedPath, sizeof sharedPath) != noErr) {
        if (shared >= 0) close(shared);
        fprintf(fErr, "cantor-defaults: install: cannot find or make the shared folder\n");
        return 1;
    }
    fFolder = openat(shared, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(shared);
    if (fFolder < 0 || fchown(fFolder, 0, 0) != 0 || fchmod(fFolder, 01777) != 0) return Fail(sharedPath, errno);

    // The preferences folder below it: root's, writable by root alone (the
    // panes rewrite the files in place and never add anything there).
    const std::vector<std::string> components = SettingsFolderComponents();
    if (components.empty()) {
        fprintf(fErr, "cantor-defaults: install: cannot find root's preferences folder below its home folder\n");
        return 1;
    }
    std::string path = sharedPath;
    for (const std::string &component : components) {
        path += "/" + component;
        int next = -1;
        int status = MakeRootsFolder(fFolder, component.c_str(), 0755, &next);
        if (status != 0) return Fail(path + (status == EAGAIN ? " (kept being replaced)" : ""), status);
        close(fFolder);
        fFolder = next;
    }

    // The file and its double-write file: root's, readable and writable by every account.
    const std::string name = kPrefAppName ".plist";
    for (const std::string &file : {name, name + kCFDoubleWriteSuffix}) {
        int status = MakeRootsFile(fFolder, file.c_str(), 0666);
        if (status == EISDIR) {
            fprintf(fErr, "cantor-defaults: install: %s/%s is not a regular file; move it away and install again\n",
                    path.c_str(), file.c_str());
            return 1;
        }
        if (status != 0) return Fail(path + "/" + file, status);
    }

    const std::string filePath = path + "/" + name;
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8 *)filePath.c_str(),
                                                          (CFIndex)filePath.size(), false);
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, version, kCFStringEncodingUTF8);
    SInt32 status = url != nullptr && text != nullptr
                        ? CFPreferences_SetSharedAppValueAtURL(CFSTR("CFBundleShortVersionString"), text, url)
                        : coreFoundationUnknownErr;
    if (text != nullptr) CFRelease(text);
    if (url != nullptr) CFRelease(url);
    if (status != 0) {
        return Fail(filePath + " (the version)", status == coreFoundationUnknownErr ? EINVAL : (int)status);
    }
    fprintf(fOut, "installed %s (version %s)\n", filePath.c_str(), version);
    return 0;
}

}  // namespace

int CantorDefaultsInstall(const char *version, FILE *out, FILE *err) {
    Installer installer(out, err);
    return installer.Run(version);
}
