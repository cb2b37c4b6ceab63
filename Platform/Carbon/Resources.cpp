// Classic resource files, read-only: a 16-byte header (data offset, map
// offset, data length, map length; big-endian), the data (each resource a
// 4-byte length and its bytes) and the map (type list of type, count-1 and
// reference-list offset; references of id, name offset, attributes and a
// 3-byte data offset). Every offset is checked against the file, so a
// damaged file yields mapReadErr or resNotFound, never a read outside it.
#include <Carbon/Resources.h>
#include <CoreFoundation/CFFileRead.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A resource file larger than this is not one the system reads.
constexpr size_t kMaxResourceFileBytes = 16 * 1024 * 1024;

struct ResourceFile {
    std::string bytes;
    UInt32 dataOffset = 0;
    UInt32 dataLength = 0;
    UInt32 mapOffset = 0;
    UInt32 mapLength = 0;
};

std::mutex gMutex;
std::map<ResFileRefNum, ResourceFile> gFiles;
std::vector<ResFileRefNum> gChain;  // most recently opened last
// -1 means no file is current. Unlike tResError this is shared by all threads, so UseResFile on
// one thread changes where Get1Resource looks on another.
ResFileRefNum gCurrent = -1;
ResFileRefNum gNextRefNum = 2;
thread_local OSErr tResError = noErr;

// Has no range test of its own: the caller must have shown that four bytes exist at this position.
// The casts through unsigned char keep bytes of 0x80 and up from being sign-extended.
UInt32 Be32(const std::string &b, size_t at) {
    return static_cast<UInt32>(static_cast<unsigned char>(b[at])) << 24 | static_cast<UInt32>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<UInt32>(static_cast<unsigned char>(b[at + 2])) << 8 | static_cast<UInt32>(static_cast<unsigned char>(b[at + 3]));
}
UInt16 Be16(const std::string &b, size_t at) {
    return static_cast<UInt16>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

// Subtracting after the first test avoids a sum that could overflow. Offset 10 and length 4 in
// size 12 fail, since 4 exceeds 12 - 10.
bool Within(UInt64 offset, UInt64 length, UInt64 size) { return offset <= size && length <= size - offset; }

// The resource's bytes, or false (with the reason in tResError).
bool FindResource(const ResourceFile &f, ResType type, ResID id, std::string &out) {
    const std::string &b = f.bytes;
    const size_t map = f.mapOffset;
    if (f.mapLength < 30) return (tResError = mapReadErr), false;
    UInt16 typeListOffset = Be16(b, map + 24);
    size_t typeList = map + typeListOffset;
    if (!Within(typeList, 2, map + f.mapLength)) return (tResError = mapReadErr), false;
    unsigned typeCount = (Be16(b, typeList) + 1u) & 0xFFFFu;  // stored as count - 1 (0xFFFF: none)
    if (!Within(typeList + 2, typeCount * 8ull, map + f.mapLength)) return (tResError = mapReadErr), false;
    for (unsigned t = 0; t < typeCount; ++t) {
        size_t entry = typeList + 2 + t * 8;
        if (Be32(b, entry) != type) continue;
        // Also stored as count - 1, but not masked, so 0xFFFF means 65536 references here. The
        // list's offset counts from the type list, not from the start of the map.
        unsigned refCount = Be16(b, entry + 4) + 1u;
        size_t refList = typeList + Be16(b, entry + 6);
        if (!Within(refList, refCount * 12ull, map + f.mapLength)) return (tResError = mapReadErr), false;
        for (unsigned r = 0; r < refCount; ++r) {
            size_t ref = refList + r * 12;
            if (static_cast<ResID>(Be16(b, ref)) != id) continue;
            // The top byte holds the attributes and is masked off; the rest is an offset into the
            // data section, so 0x20000064 gives 100.
            UInt32 dataAt = Be32(b, ref + 4) & 0x00FFFFFFu;
            if (!Within(dataAt, 4, f.dataLength)) return (tResError = mapReadErr), false;
            UInt32 length = Be32(b, f.dataOffset + dataAt);
            // The 4-byte length prefix counts too: with dataAt 100 and dataLength 200, a length of
            // 96 just fits and 97 gives mapReadErr.
            if (!Within(dataAt + 4ull, length, f.dataLength)) return (tResError = mapReadErr), false;
            out.assign(b, f.dataOffset + dataAt + 4, length);
            return true;
        }
    }
    // A type entry without the id does not end the search, so a later entry of the same type is
    // still tried before this point.
    tResError = resNotFound;
    return false;
}

}  // namespace

extern "C" {

// Opens nothing: a path that stat can reach gives eofErr, any other gives fnfErr, and the result
// is -1 in each case.
ResFileRefNum FSOpenResFile(const FSRef *ref, SInt8) {
    if (ref == nullptr) {
        tResError = paramErr;
        return -1;
    }
    struct stat st;
    tResError = stat(ref->path, &st) == 0 ? eofErr : fnfErr;
    return -1;
}

OSErr FSOpenResourceFile(const FSRef *ref, UniCharCount forkNameLength, const UniChar *, SInt8, ResFileRefNum *refNum) {
    if (ref == nullptr || refNum == nullptr) return tResError = paramErr;
    if (forkNameLength != 0) return tResError = eofErr;  // named forks are empty here
    ResourceFile f;
    if (!cf::ReadRegularFile(ref->path, f.bytes, kMaxResourceFileBytes)) return tResError = fnfErr;
    const std::string &b = f.bytes;
    if (b.size() < 16) return tResError = eofErr;
    f.dataOffset = Be32(b, 0);
    f.mapOffset = Be32(b, 4);
    f.dataLength = Be32(b, 8);
    f.mapLength = Be32(b, 12);
    if (!Within(f.dataOffset, f.dataLength, b.size()) || !Within(f.mapOffset, f.mapLength, b.size()) || f.mapLength < 30)
        return tResError = mapReadErr;
    // Reading and checking come before the lock, so slow disk access does not hold up other
    // threads and a rejected file leaves the tables unchanged.
    std::lock_guard<std::mutex> lock(gMutex);
    ResFileRefNum number = gNextRefNum++;
    if (gNextRefNum <= 0) gNextRefNum = 2;
    gFiles[number] = std::move(f);
    gChain.push_back(number);
    gCurrent = number;
    *refNum = number;
    return tResError = noErr;
}

void CloseResFile(ResFileRefNum refNum) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gFiles.erase(refNum) == 0) {
        tResError = resFNotFound;
        return;
    }
    gChain.erase(std::remove(gChain.begin(), gChain.end(), refNum), gChain.end());
    // After opening 2, 3 and 4 and choosing 2 with UseResFile, closing 2 makes 4 current, because
    // UseResFile does not reorder gChain. Closing a file that is not current keeps the current
    // one.
    if (gCurrent == refNum) gCurrent = gChain.empty() ? -1 : gChain.back();
    tResError = noErr;
}

ResFileRefNum CurResFile(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCurrent;
}

void UseResFile(ResFileRefNum refNum) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gFiles.count(refNum)) {
        gCurrent = refNum;
        tResError = noErr;
    } else {
        tResError = resFNotFound;
    }
}

// Searches just the current file, not the others in gChain. The bytes are copied out under the
// lock, so the Handle, made after its release, is the caller's own copy and outlives CloseResFile.
Handle Get1Resource(ResType theType, ResID theID) {
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = gFiles.find(gCurrent);
        if (it == gFiles.end()) {
            tResError = resFNotFound;
            return nullptr;
        }
        if (!FindResource(it->second, theType, theID, bytes)) return nullptr;
    }
    Handle h = NewHandle(static_cast<Size>(bytes.size()));
    if (h == nullptr) {
        tResError = MemError();
        return nullptr;
    }
    if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
    tResError = noErr;
    return h;
}

// Frees the caller's copy and leaves the open file alone, so the resource can be fetched again.
// Null is accepted and also gives noErr.
void ReleaseResource(Handle theResource) {
    if (theResource) DisposeHandle(theResource);
    tResError = noErr;
}

OSErr ResError(void) { return tResError; }

}  // extern "C"
