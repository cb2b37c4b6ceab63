// Resource Manager: read-only access to classic resource files.
//
// Files on Linux have no resource fork, so FSOpenResFile answers -1 with
// ResError() eofErr (an empty fork); FSOpenResourceFile opens a fork that
// holds a resource file in the classic format (the data fork when the fork
// name is empty). Resources are fetched as Memory Manager handles.
#pragma once
#include <Carbon/Files.h>
#include <Carbon/MacMemory.h>
#include <MacTypes.h>

CF_EXTERN_C_BEGIN

typedef SInt16 ResFileRefNum;
typedef SInt16 ResID;
typedef FourCharCode ResType;

enum {
    eofErr = -39,
    resNotFound = -192,
    resFNotFound = -193,
    mapReadErr = -199,
};
enum { fsRdPerm = 1, fsCurPerm = 0 };

// The version resource's first four bytes.
typedef struct NumVersion {
    UInt8 majorRev;         // BCD
    UInt8 minorAndBugRev;   // minor in the high nibble, fix in the low one
    UInt8 stage;            // developStage 0x20, alphaStage 0x40, betaStage 0x60, finalStage 0x80
    UInt8 nonRelRev;
} NumVersion;
enum { developStage = 0x20, alphaStage = 0x40, betaStage = 0x60, finalStage = 0x80 };

// The resource fork; -1 with ResError() eofErr here, where forks are empty.
ResFileRefNum FSOpenResFile(const FSRef *ref, SInt8 permission);
// A fork holding a resource file: the data fork for an empty fork name.
// The opened file becomes the current resource file.
OSErr FSOpenResourceFile(const FSRef *ref, UniCharCount forkNameLength, const UniChar *forkName, SInt8 permissions,
                         ResFileRefNum *refNum);
void CloseResFile(ResFileRefNum refNum);
ResFileRefNum CurResFile(void);
void UseResFile(ResFileRefNum refNum);
// From the current resource file only; null (ResError resNotFound) when absent.
Handle Get1Resource(ResType theType, ResID theID);
void ReleaseResource(Handle theResource);
OSErr ResError(void);

CF_EXTERN_C_END
