// File Manager calls on names and catalog information, over POSIX files.
//
// Names are UTF-16 (at most 255 units, no '/', not "." or ".."); objects are
// named by FSRef (a path). Catalog permissions carry the POSIX owner, group
// and mode. A volume that records no ownership (FAT, exFAT, NTFS, ISO 9660,
// SMB) reports group 99 for every file, as such volumes traditionally did,
// and, like the traditional File Manager, FSSetCatalogInfo does not fail when
// the owner or group cannot be changed (callers that must know use chown).
#pragma once
#include <Carbon/Files.h>
#include <CoreFoundation/CFURL.h>

CF_EXTERN_C_BEGIN

#ifndef CANTOR_DSKFULERR_DEFINED
#define CANTOR_DSKFULERR_DEFINED
enum { dskFulErr = -34 };
#endif

typedef UInt32 TextEncoding;
enum { kTextEncodingUnknown = 0xFFFF };

typedef UInt32 FSCatalogInfoBitmap;
enum {
    kFSCatInfoNone = 0x00000000,
    kFSCatInfoNodeFlags = 0x00000002,
    kFSCatInfoPermissions = 0x00000400,
    kFSCatInfoDataSizes = 0x00004000,
};
enum { kFSNodeIsDirectoryMask = 0x0010 };

typedef struct FSPermissionInfo {
    UInt32 userID;
    UInt32 groupID;
    UInt8 reserved1;
    UInt8 userAccess;
    UInt16 mode;
    UInt32 reserved2;
} FSPermissionInfo;

typedef struct FSCatalogInfo {
    UInt16 nodeFlags;
    UInt32 permissions[4];  // an FSPermissionInfo
    UInt64 dataLogicalSize;
} FSCatalogInfo;

typedef struct HFSUniStr255 {
    UInt16 length;
    UniChar unicode[255];
} HFSUniStr255;

typedef struct FSSpec *FSSpecPtr;

OSErr FSMakeFSRefUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name, TextEncoding textEncodingHint,
                         FSRef *newRef);
// A new directory with default permissions (0777 less the umask).
OSErr FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name, FSCatalogInfoBitmap whichInfo,
                               const FSCatalogInfo *catalogInfo, FSRef *newRef, FSSpecPtr newSpec, UInt32 *newDirID);
// A new empty file (0666 less the umask); dupFNErr when the name is taken.
OSErr FSCreateFileUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name, FSCatalogInfoBitmap whichInfo,
                          const FSCatalogInfo *catalogInfo, FSRef *newRef, FSSpecPtr newSpec);
OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo, HFSUniStr255 *outName,
                       FSSpecPtr fsSpec, FSRef *parentRef);
OSErr FSSetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo);
// Removes a file or an empty directory (fBsyErr when it is not empty).
OSErr FSDeleteObject(const FSRef *ref);

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef *fsRef);

// Time since start, in nanoseconds, from the platform clock.
typedef struct UnsignedWide {
    UInt32 hi;
    UInt32 lo;
} UnsignedWide;
typedef UnsignedWide AbsoluteTime;
AbsoluteTime UpTime(void);

// Dynamic linker: the running executable's path, as the kernel records it.
// 0, or -1 when the buffer is too small (*bufsize then holds the size needed,
// terminating zero included).
int _NSGetExecutablePath(char *buf, UInt32 *bufsize);

CF_EXTERN_C_END
