/*
 * Turns an absolute path into an FSRef and back. FSPathMakeRef fills the reference only once the
 * object is found: names in the kernel-extensions folder are put to the installed check, other
 * paths to lstat. FSRefMakePath copies the stored path out without looking at the disk again, so
 * the object may be gone by then.
 */
#include <Carbon/Files.h>
#include <Carbon/FilesKernelExtensions.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>

namespace {
std::atomic<FSKernelExtensionCheck> gKernelExtensionCheck{nullptr};
}  // namespace

extern "C" void _FSSetKernelExtensionCheck(FSKernelExtensionCheck check) { gKernelExtensionCheck.store(check); }

extern "C" OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 pathBufferSize) {
    if (ref == nullptr || path == nullptr || ref->path[0] != '/') return paramErr;
    size_t n = strnlen(ref->path, sizeof ref->path);
    // The terminating zero needs room too: "/tmp" takes a buffer of at least 5 bytes.
    if (n + 1 > pathBufferSize) return paramErr;
    std::memcpy(path, ref->path, n + 1);
    return noErr;
}

extern "C" OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory) {
    if (path == nullptr || ref == nullptr) return paramErr;
    const char *p = reinterpret_cast<const char *>(path);
    size_t n = strnlen(p, sizeof ref->path);
    if (n == 0 || n >= sizeof ref->path || p[0] != '/') return paramErr;
    if (strncmp(p, kFSKernelExtensionsFolder, sizeof kFSKernelExtensionsFolder - 1) == 0) {
        // A bundle in the system's extensions folder exists when the machine has it installed.
        const char *bundle = p + sizeof kFSKernelExtensionsFolder - 1;
        FSKernelExtensionCheck installed = gKernelExtensionCheck.load();
        if (strchr(bundle, '/') != nullptr || installed == nullptr || !installed(bundle)) return fnfErr;
        std::memcpy(ref->path, p, n + 1);
        if (isDirectory) *isDirectory = true;
        return noErr;
    }
    struct stat st;
    // lstat looks at a link itself, so a dangling link still gets a reference and a link to a
    // folder answers false in isDirectory.
    if (lstat(p, &st) != 0) return fnfErr;
    std::memcpy(ref->path, p, n + 1);
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return noErr;
}
