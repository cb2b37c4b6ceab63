/*
 * Stores one record at the start of a file, from which an interrupted rewrite of another file can
 * be finished. A writer reserves disk, writes the record as pending, rewrites the other file and
 * then marks the record done; nothing is remembered between calls here, so that order is the
 * caller's to keep. Reading hands out content only after the header fields, the length limit and
 * the checksum have all passed. Transfers use explicit offsets, so the descriptor's own position
 * plays no part.
 */
#include "CFPreferences_DoubleWrite.h"
#include "CFPreferences_LockedFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

const char kMagic[8] = {'C', 'n', 't', 'r', 'D', 'b', 'l', 'W'};
const UInt32 kVersion = 1;
enum : UInt32 { kStatePending = 0x504E4447u, kStateDone = 0x444F4E45u };

// Offsets in the header.
enum { kMagicAt = 0, kVersionAt = 8, kStateAt = 12, kGenerationAt = 16, kLengthAt = 24, kChecksumAt = 32 };

// FNV-1a: tears, not attacks, are what it finds (whoever can write the record
// can write the settings file itself).
UInt64 Checksum(const UInt8 *header, const UInt8 *content, size_t length) {
    UInt64 hash = 0xcbf29ce484222325ull;
    auto add = [&hash](const UInt8 *bytes, size_t count) {
        for (size_t i = 0; i < count; i++) {
            hash ^= bytes[i];
            hash *= 0x100000001b3ull;
        }
    };
    // Hashes header bytes 16 to 31, the generation and the length. The state at 12 stays out, so
    // marking a record done leaves its checksum valid.
    add(header + kGenerationAt, kChecksumAt - kGenerationAt);
    add(content, length);
    return hash;
}

// Copies through memcpy because a byte buffer promises no alignment for T.
template <class T>
T Field(const UInt8 *header, size_t at) {
    T value;
    memcpy(&value, header + at, sizeof value);
    return value;
}

template <class T>
void SetField(UInt8 *header, size_t at, T value) {
    memcpy(header + at, &value, sizeof value);
}

// Reads exactly `length` bytes at `offset`; *outGot tells how many there were.
SInt32 ReadAt(int fd, UInt8 *bytes, size_t length, off_t offset, size_t *outGot) {
    // End of file is no error: the caller must compare *outGot with the length it asked for. On a
    // failed read *outGot is left unset.
    size_t got = 0;
    while (got < length) {
        ssize_t part = pread(fd, bytes + got, length - got, offset + (off_t)got);
        if (part < 0 && errno == EINTR) continue;
        if (part < 0) return errno;
        if (part == 0) break;
        got += (size_t)part;
    }
    *outGot = got;
    return 0;
}

SInt32 WriteAt(int fd, const UInt8 *bytes, size_t length, off_t offset) {
    size_t put = 0;
    while (put < length) {
        ssize_t part = pwrite(fd, bytes + put, length - put, offset + (off_t)put);
        if (part < 0 && errno == EINTR) continue;
        if (part < 0) return errno;
        put += (size_t)part;
    }
    return 0;
}

SInt32 Sync(int fd) {
    while (fdatasync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

SInt32 CFDoubleWrite_Read(int fd, CFDoubleWriteRecord *record) {
    // Every early return thus leaves no content and pending false, so CFDoubleWrite_Clear can
    // follow any outcome.
    memset(record, 0, sizeof *record);
    size_t got = 0;
    SInt32 status = ReadAt(fd, record->header, sizeof record->header, 0, &got);
    if (status != 0 || got < sizeof record->header) return status;
    const UInt8 *header = record->header;
    record->generation = Field<UInt64>(header, kGenerationAt);
    const UInt64 length = Field<UInt64>(header, kLengthAt);
    // The length is checked before it sizes an allocation, so a garbage header cannot ask for a
    // huge buffer.
    if (memcmp(header + kMagicAt, kMagic, sizeof kMagic) != 0 || Field<UInt32>(header, kVersionAt) != kVersion ||
        Field<UInt32>(header, kStateAt) != kStatePending || length > kCFPropertyFileMaxSize) {
        return 0;
    }
    CFMutableDataRef content = CFDataCreateMutable(kCFAllocatorDefault, (CFIndex)length);
    if (content == NULL) return ENOMEM;
    CFDataSetLength(content, (CFIndex)length);
    UInt8 *bytes = CFDataGetMutableBytePtr(content);
    status = ReadAt(fd, bytes, (size_t)length, kCFDoubleWriteHeaderSize, &got);
    // The checksum comes last, since it may only run over content that was read in full. A
    // mismatch returns status 0 with nothing pending.
    if (status != 0 || got < length || Checksum(header, bytes, (size_t)length) != Field<UInt64>(header, kChecksumAt)) {
        CFRelease(content);
        return status;
    }
    record->pending = true;
    record->content = content;
    return 0;
}

void CFDoubleWrite_Clear(CFDoubleWriteRecord *record) {
    if (record->content != NULL) CFRelease(record->content);
    record->content = NULL;
    record->pending = false;
}

// A new record changes the generation, and marking it done changes the state, so either step
// between two reads shows up here.
Boolean CFDoubleWrite_SameHeader(const CFDoubleWriteRecord *first, const CFDoubleWriteRecord *second) {
    return memcmp(first->header, second->header, kCFDoubleWriteHeaderSize) == 0;
}

// With 4096 bytes allocated and a length of 5000, 5040 are needed, so the file is extended and
// *allocated becomes 5040. posix_fallocate returns its error instead of setting errno.
SInt32 CFDoubleWrite_Reserve(int fd, CFIndex length, CFIndex *allocated) {
    const CFIndex needed = kCFDoubleWriteHeaderSize + length;
    if (*allocated >= needed) return 0;
    int reserved = posix_fallocate(fd, 0, (off_t)needed);
    if (reserved == 0) *allocated = needed;
    // A file system that cannot reserve space is written without it.
    return reserved == EOPNOTSUPP || reserved == ENOSYS ? 0 : reserved;
}

SInt32 CFDoubleWrite_WritePending(int fd, CFDataRef content, UInt64 generation) {
    const size_t length = (size_t)CFDataGetLength(content);
    UInt8 *record = (UInt8 *)malloc(kCFDoubleWriteHeaderSize + length);
    if (record == NULL) return ENOMEM;
    memcpy(record + kMagicAt, kMagic, sizeof kMagic);
    SetField<UInt32>(record, kVersionAt, kVersion);
    SetField<UInt32>(record, kStateAt, kStatePending);
    SetField<UInt64>(record, kGenerationAt, generation);
    SetField<UInt64>(record, kLengthAt, (UInt64)length);
    memcpy(record + kCFDoubleWriteHeaderSize, CFDataGetBytePtr(content), length);
    // Must follow the generation and length fields, which it hashes from the buffer.
    SetField<UInt64>(record, kChecksumAt, Checksum(record, record + kCFDoubleWriteHeaderSize, length));
    // One write: a record cut anywhere fails its checksum.
    SInt32 status = WriteAt(fd, record, kCFDoubleWriteHeaderSize + length, 0);
    free(record);
    // Success is reported only after the sync, because the caller starts overwriting the settings
    // file on the strength of it.
    if (status == 0) status = Sync(fd);
    return status;
}

SInt32 CFDoubleWrite_MarkDone(int fd) {
    // Not synced: should the mark be lost, the pending record holds what the
    // settings file, synced before, holds as well.
    const UInt32 done = kStateDone;
    // Overwrites just the four state bytes; the generation stays readable for the next writer to
    // count on from.
    return WriteAt(fd, (const UInt8 *)&done, sizeof done, kStateAt);
}
