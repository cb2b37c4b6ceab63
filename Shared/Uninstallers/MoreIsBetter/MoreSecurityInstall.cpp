// The tool's working copy: the folder for it, the checks on that folder's
// volume, and a fresh copy unless one that looks repaired is already there.
#include "MoreSecurityInternal.h"

#include "MoreAssert.h"
#include "MoreCFQ.h"
#include "MoreUNIX.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr UInt32 kPermissionsUnknownGroupID = 99;
constexpr UInt32 kPermissionsStaffGroupID = 20;
// This is kPosixErrorBase plus EPERM: 9800 + 1 = 9801. The ownership probe builds the same sum
// from errno when chown fails, so a refused chown can be told from other failures.
constexpr OSStatus kPosixPermissionsErr = 9801;
constexpr OSStatus kPosixErrorBase = 9800;
constexpr int kMaxProbeAttempts = 999;
// This must equal the constant of the same name in the helper tool's code. If they differed,
// CheckHelperTool would reject each repaired copy, and it would be replaced and need repair again
// on the next call.
constexpr mode_t kRepairedToolMode = 0x896D;  // regular file, set-user-ID, r-xr-xr-x

// The UTF-16 units of a string, or false when there are more than a name may hold.
bool NameUnits(CFStringRef name, std::vector<UniChar> &units) {
    // The limit counts UTF-16 units, so a character outside the basic plane takes two of the 255.
    // An empty name is refused as well.
    CFIndex length = CFStringGetLength(name);
    if (length <= 0 || length > 255) return false;
    units.resize((size_t)length);
    CFStringGetCharacters(name, CFRangeMake(0, length), units.data());
    return true;
}

}  // namespace

// On success the caller owns *tool and must release it; on failure *tool is null again. It must be
// null on entry, or the cleanup could release something that was not made here.
OSStatus MoreSecCopyHelperToolURLFromBundle(CFBundleRef inBundle, CFStringRef templateName, OSType folder,
                                            CFStringRef subFolderName, CFStringRef toolName, CFURLRef *tool) {
    MoreAssertQ(inBundle != nullptr);
    MoreAssertQ(templateName != nullptr);
    MoreAssertQ(toolName != nullptr);
    MoreAssertQ(tool != nullptr);
    MoreAssertQ(*tool == nullptr);
    CFURLRef templateTool = CFBundleCopyAuxiliaryExecutableURL(inBundle, templateName);
    OSStatus err = CFQError(templateTool);
    if (err == 0) err = CreateURLToNewHelperToolInFolder(folder, subFolderName, toolName, templateTool, tool);
    CFQRelease(templateTool);
    if (err != 0 && *tool) {
        CFRelease(*tool);
        *tool = nullptr;
    }
    return err;
}

// Checks the volume first, then builds the destination URL, and copies the template only if the
// present tool does not pass CheckHelperTool. A fresh copy belongs to the current user and has no
// set-user-ID bit, so it fails that check until the tool has repaired itself. A copy that passes
// is left untouched.
OSStatus CreateURLToNewHelperToolInFolder(OSType folder, CFStringRef subFolderName, CFStringRef toolName, CFURLRef templateTool,
                                          CFURLRef *tool) {
    MoreAssertQ(toolName != nullptr);
    MoreAssertQ(templateTool != nullptr);
    MoreAssertQ(tool != nullptr);
    MoreAssertQ(*tool == nullptr);

    FSRef folderRef;
    OSStatus err = FSFindFolder(kUserDomain, folder, kCreateFolder, &folderRef);
    if (err == 0) {
        Boolean ignoring = false;
        // The repaired copy has to belong to root and run with set-user-ID. A volume that ignores
        // either one cannot hold a working copy, so both tests come before a subfolder or file is
        // made.
        err = MoreSecIsFolderIgnoringOwnership(&folderRef, &ignoring);
        if (err == 0 && ignoring) err = kMoreSecUnsuitableFolderErr;
    }
    if (err == 0) {
        Boolean ignoring = false;
        err = MoreSecIsFolderIgnoringSetUID(&folderRef, &ignoring);
        if (err == 0 && ignoring) err = kMoreSecUnsuitableFolderErr;
    }
    CFURLRef destination = nullptr;
    if (err == 0) err = CopyHelperToolURL(kUserDomain, folder, subFolderName, toolName, true, &destination);
    Boolean looksOK = false;
    if (err == 0) err = CheckHelperTool(templateTool, destination, &looksOK);
    if (err == 0 && !looksOK) {
        char templatePath[kMoreSecPathBufferSize];
        char destinationPath[kMoreSecPathBufferSize];
        err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(templateTool, true, (UInt8 *)templatePath, sizeof(templatePath)));
        if (err == 0) {
            err = CFQErrorBoolean(
                CFURLGetFileSystemRepresentation(destination, true, (UInt8 *)destinationPath, sizeof(destinationPath)));
        }
        struct stat sb;
        // lstat sees a link itself, even one whose target is gone, and unlink removes the link and
        // not its target. The old entry has to go first, because MoreUNIXCopyFile opens an
        // existing name for writing and would follow a link there.
        if (err == 0 && lstat(destinationPath, &sb) == 0) {
            err = MoreUNIXErrno(unlink(destinationPath));
            // A directory in the way: EPERM elsewhere, EISDIR here.
            if (err == EPERM || err == EISDIR) err = MoreUNIXErrno(rmdir(destinationPath));
        }
        if (err == 0) err = MoreUNIXCopyFile(templatePath, destinationPath);
    }
    if (err == 0) {
        *tool = destination;
    } else {
        CFQRelease(destination);
    }
    return err;
}

// Builds the URL without looking for the tool itself, so success does not mean that the tool
// exists. The caller owns the result.
OSStatus CopyHelperToolURL(SInt16 domain, OSType folder, CFStringRef subFolderName, CFStringRef toolName, Boolean createFolder,
                           CFURLRef *tool) {
    MoreAssertQ(toolName != nullptr);
    MoreAssertQ(tool != nullptr);
    MoreAssertQ(*tool == nullptr);
    FSRef folderRef;
    OSStatus err = FSFindFolder(domain, folder, createFolder, &folderRef);
    if (err == 0 && subFolderName) {
        std::vector<UniChar> units;
        if (!NameUnits(subFolderName, units)) {
            err = paramErr;
        } else {
            FSRef subFolderRef;
            err = FSMakeFSRefUnicode(&folderRef, units.size(), units.data(), kTextEncodingUnknown, &subFolderRef);
            // Any failure to find the subfolder leads to an attempt to create it, and the result
            // of that attempt is what counts. Without createFolder a missing subfolder is an
            // error.
            if (err != 0 && createFolder) {
                err = FSCreateDirectoryUnicode(&folderRef, units.size(), units.data(), kFSCatInfoNone, nullptr, &subFolderRef,
                                               nullptr, nullptr);
            }
            if (err == 0) folderRef = subFolderRef;
        }
    }
    CFURLRef folderURL = nullptr;
    if (err == 0) {
        folderURL = CFURLCreateFromFSRef(kCFAllocatorDefault, &folderRef);
        err = CFQError(folderURL);
    }
    if (err == 0) {
        *tool = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folderURL, toolName, false);
        err = CFQError(*tool);
    }
    CFQRelease(folderURL);
    return err;
}

// A tool that is missing or cannot be examined is no error; it gives looksOK false and so leads to
// a new copy. Errors come from the template or from converting the URLs, and *looksOK is then left
// unset.
OSStatus CheckHelperTool(CFURLRef templateTool, CFURLRef tool, Boolean *looksOK) {
    MoreAssertQ(templateTool != nullptr);
    MoreAssertQ(tool != nullptr);
    MoreAssertQ(looksOK != nullptr);
    char templatePath[kMoreSecPathBufferSize];
    char toolPath[kMoreSecPathBufferSize];
    struct stat templateStat, toolStat;
    OSStatus err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(templateTool, true, (UInt8 *)templatePath, sizeof(templatePath)));
    if (err == 0) err = MoreUNIXErrno(stat(templatePath, &templateStat));
    if (err == 0) err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(tool, true, (UInt8 *)toolPath, sizeof(toolPath)));
    // The contents are not compared: owner, exact mode, size and modification time stand for them.
    // Whole seconds are compared because MoreUNIXCopyFile keeps no more than microseconds, so
    // 100.2 s and 100.7 s count as equal. Mode 0104755 fails, as it is not exactly 0104555.
    if (err == 0) {
        *looksOK = stat(toolPath, &toolStat) == 0 && toolStat.st_uid == 0 && (toolStat.st_mode & 0xFFFF) == kRepairedToolMode &&
                   toolStat.st_size == templateStat.st_size && toolStat.st_mtim.tv_sec == templateStat.st_mtim.tv_sec;
    }
    return err;
}

OSStatus MoreSecIsFolderIgnoringSetUID(const FSRef *folder, Boolean *ignoringSetUID) {
    MoreAssertQ(folder != nullptr);
    MoreAssertQ(ignoringSetUID != nullptr);
    char path[kMoreSecPathBufferSize];
    OSStatus err = FSRefMakePath(folder, (UInt8 *)path, sizeof(path));
    struct statfs info;
    if (err == 0) err = MoreUNIXErrno(statfs(path, &info));
    // The flag belongs to the mounted file system, so the answer holds for whatever lies on the
    // same mount as the folder.
    if (err == 0) *ignoringSetUID = (info.f_flags & ST_NOSUID) != 0;
    return err;
}

// Finds out by trial: it creates a probe file, changes its group and reads the group back. On an
// error *ignoringOwnership is not written.
OSStatus MoreSecIsFolderIgnoringOwnership(const FSRef *folder, Boolean *ignoringOwnership) {
    MoreAssertQ(folder != nullptr);
    MoreAssertQ(ignoringOwnership != nullptr);

    FSRef probe;
    // Starting with the "duplicate name" error gets the loop going. A real duplicate brings
    // another try under a name made from a later time, while other errors and success end it.
    OSStatus err = dupFNErr;
    for (int attempt = 0; attempt < kMaxProbeAttempts && err == dupFNErr; ++attempt) {
        AbsoluteTime now = UpTime();
        char name[64];
        // The fixed text is 38 characters long and the two 32-bit halves add at most 16 hex
        // digits, so the name fits the buffer with its terminating null.
        snprintf(name, sizeof(name), "MoreSecIsFolderIgnoringOwnership Temp %lx%lx", (unsigned long)now.hi, (unsigned long)now.lo);
        CFStringRef probeName = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingASCII);
        std::vector<UniChar> units;
        if (!probeName || !NameUnits(probeName, units)) {
            err = coreFoundationUnknownErr;
        } else {
            err = FSCreateFileUnicode(folder, units.size(), units.data(), kFSCatInfoNone, nullptr, &probe, nullptr);
        }
        CFQRelease(probeName);
    }
    if (err != 0) return err;

    Boolean ignoring = false;
    FSCatalogInfo info;
    err = FSGetCatalogInfo(&probe, kFSCatInfoPermissions, &info, nullptr, nullptr, nullptr);
    // This points into info, so the second FSGetCatalogInfo below refreshes the values seen
    // through it.
    FSPermissionInfo *permissions = (FSPermissionInfo *)info.permissions;
    // Only a probe that shows the unknown group, 99, is tested further; with another group the
    // folder counts as keeping ownership. The group is set to 20 and read back: 20 means the
    // change held, anything else means ownership is ignored.
    if (err == 0 && permissions->groupID == kPermissionsUnknownGroupID) {
        permissions->groupID = kPermissionsStaffGroupID;
        err = FSSetCatalogInfo(&probe, kFSCatInfoPermissions, &info);
        if (err == 0 && !(permissions->userID == (UInt32)-1 && permissions->groupID == (UInt32)-1)) {
            char path[kMoreSecPathBufferSize];
            err = FSRefMakePath(&probe, (UInt8 *)path, sizeof(path));
            if (err == 0 && chown(path, (uid_t)permissions->userID, (gid_t)permissions->groupID) != 0) {
                err = kPosixErrorBase + errno;
            }
        }
        if (err == kPosixPermissionsErr) {
            // Not allowed to give the file away: ownership is being enforced.
            err = 0;
        } else if (err == 0) {
            err = FSGetCatalogInfo(&probe, kFSCatInfoPermissions, &info, nullptr, nullptr, nullptr);
            if (err == 0) ignoring = permissions->groupID != kPermissionsStaffGroupID;
        }
    }
    // The probe is deleted after failures as well, and err keeps the result of the test, not that
    // of the deletion.
    FSDeleteObject(&probe);
    if (err == 0) *ignoringOwnership = ignoring;
    return err;
}
