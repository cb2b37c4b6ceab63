// The double-write file beside the settings file ("<file>.doublewrite").
//
// The settings file is rewritten in place (every account shares the one
// root-owned file), so a save that dies half-way would leave it torn. Before
// the settings file is touched, a save writes its whole new content here as a
// pending record and syncs it; once the settings file is rewritten and synced,
// the record is marked done. Whenever a save was cut short the record is
// pending and complete (its checksum says so), or the settings file was not
// touched yet: readers take a pending record's content instead of the file,
// and the next writer rewrites the file from it.
//
// Layout: a 40-byte header (magic, version, state, generation, length,
// checksum of the generation, length and content), then the content. Host byte
// order: the file never leaves the machine.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN

#define kCFDoubleWriteSuffix ".doublewrite"
enum { kCFDoubleWriteHeaderSize = 40 };

typedef struct {
    Boolean pending;     // a whole record (magic, version, length and checksum agree) whose save has not finished the settings file
    UInt64 generation;   // as read, whole or not: the next record takes the one after
    UInt8 header[kCFDoubleWriteHeaderSize];  // as read, zeros past the end of a short file
    CFDataRef content;   // a pending record's content, else none
} CFDoubleWriteRecord;

// Reads the record of an open double-write file; the content only of a
// pending one (no one needs the others'). A short, torn or foreign record is
// not pending (no error); 0, or the errno of the read.
SInt32 CFDoubleWrite_Read(int fd, CFDoubleWriteRecord *record);
// Releases the content.
void CFDoubleWrite_Clear(CFDoubleWriteRecord *record);
// Whether two reads found the very same header (nothing was written between them).
Boolean CFDoubleWrite_SameHeader(const CFDoubleWriteRecord *first, const CFDoubleWriteRecord *second);

// Disk reserved for a record of `length` content bytes, so that a full disk
// fails before anything is written: 0 or an errno value. *allocated: the
// bytes of disk the file holds, kept up to date.
SInt32 CFDoubleWrite_Reserve(int fd, CFIndex length, CFIndex *allocated);
// Writes the content as the pending record of the generation and syncs it.
SInt32 CFDoubleWrite_WritePending(int fd, CFDataRef content, UInt64 generation);
// Marks the record done: the settings file holds its content (or, after a
// save that failed before touching the file, the old content) again.
SInt32 CFDoubleWrite_MarkDone(int fd);

CF_EXTERN_C_END
