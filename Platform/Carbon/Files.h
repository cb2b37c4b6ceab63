// File Manager: an FSRef names an existing file-system object by its path.
#pragma once
#include <MacTypes.h>
#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

enum {
    fnfErr = -43,
    dirNFErr = -120,
    paramErr = -50,
    ioErr = -36,
    permErr = -54,
    dupFNErr = -48,
    fBsyErr = -47,
    memFullErr = -108,
    bdNamErr = -37,
    afpAccessDenied = -5000,
};

typedef struct FSRef {
    char path[4096];
} FSRef;

typedef SInt16 FSVolumeRefNum;

OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 pathBufferSize);
OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory);

CF_EXTERN_C_END
