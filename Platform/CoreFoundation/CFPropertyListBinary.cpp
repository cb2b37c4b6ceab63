// The binary property-list reader ("bplist00").
//
// A binary file is a table of objects that refer to each other by number, so
// one object may be referred to many times, and references may form cycles
// or long chains. The reader first measures the reachable objects in one pass
// that visits each object once: it refuses cycles, nesting deeper than the
// writer's limit, references out of the table, keys that are not text, and
// files whose copies would outgrow the file (below). Only then does it build,
// sharing one object for every reference where the mutability option allows.
//
// Bounds, counting each reference as its own node (as a mutable read, which
// copies what is referred to twice, builds it): the expanded tree may hold no
// more nodes than the file has bytes, its dictionaries no more key text than
// 16 bytes per byte of the file (each key is hashed where it is used), and,
// when leaves are mutable, its copied text and data no more than 16 bytes per
// byte of the file. A file in which no container is referred to twice, as
// writers make them, always passes the first two.
#include "CFPropertyListRead.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cf::plist {
namespace {

constexpr size_t kHeaderSize = 8;  // "bplist00"
constexpr size_t kTrailerSize = 32;
constexpr uint64_t kSharedTextFactor = 16;

uint64_t BigEndian(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Object markers: the high four bits give the kind, the low four a size.
enum Kind : uint8_t {
    kSimple = 0x0,  // 0x08 false, 0x09 true; null and fill are not carried
    kInteger = 0x1,
    kReal = 0x2,
    kDate = 0x3,
    kData = 0x4,
    kASCII = 0x5,
    kUTF16 = 0x6,
    kArray = 0xA,
    kDictionary = 0xD,
};

// One object's marker and where its body lies, bounds already checked.
struct Object {
    uint8_t kind = 0;
    uint8_t info = 0;
    uint64_t count = 0;   // bytes, text units or references
    const uint8_t *body = nullptr;
};

class Reader {
public:
    Reader(const uint8_t *bytes, size_t length, CFOptionFlags mutability) : fBytes(bytes), fLength(length), fMaker(mutability) {}

    CFPropertyListRef Read() {
        if (!ReadTrailer()) return nullptr;
        fMeasure.assign(fCount, Measure{});
        if (!Visit(fTop, 0)) return nullptr;
        const Measure &root = fMeasure[fTop];
        if (root.nodes > fLength || root.keyBytes / kSharedTextFactor > fLength) return nullptr;
        if (fMaker.mutableLeaves && root.copiedBytes / kSharedTextFactor > fLength) return nullptr;
        fBuilt.assign(fCount, nullptr);
        CFTypeRef result = Build(fTop, false);
        for (CFTypeRef shared : fBuilt)
            if (shared) CFRelease(shared);
        return result;
    }

private:
    struct Measure {
        enum : uint8_t { kUnseen, kOpen, kDone } state = kUnseen;
        bool isKey = false;         // checked as a key
        uint32_t height = 0;        // levels below this object
        uint64_t nodes = 0;         // of its expanded tree
        uint64_t keyBytes = 0;      // key text of its expanded tree
        uint64_t copiedBytes = 0;   // other text and data of its expanded tree
    };

    bool ReadTrailer() {
        if (fLength < kHeaderSize + 1 + 1 + kTrailerSize || std::memcmp(fBytes, "bplist00", kHeaderSize) != 0) return false;
        const uint8_t *t = fBytes + fLength - kTrailerSize;
        fOffsetSize = t[6];
        fRefSize = t[7];
        fCount = BigEndian(t + 8, 8);
        fTop = BigEndian(t + 16, 8);
        fTableAt = BigEndian(t + 24, 8);
        const size_t tableEnd = fLength - kTrailerSize;
        if (fOffsetSize < 1 || fOffsetSize > 8 || fRefSize < 1 || fRefSize > 8) return false;
        if (fTableAt < kHeaderSize || fTableAt >= tableEnd) return false;
        if (fCount == 0 || fCount > (tableEnd - fTableAt) / fOffsetSize || fTop >= fCount) return false;
        // Every object takes at least a byte: more entries than that would
        // only cost the measuring pass memory.
        return fCount <= fTableAt - kHeaderSize;
    }

    // The object numbered `index`, its body within the object area.
    bool Locate(uint64_t index, Object &o) const {
        if (index >= fCount) return false;
        uint64_t at = BigEndian(fBytes + fTableAt + index * fOffsetSize, fOffsetSize);
        if (at < kHeaderSize || at >= fTableAt) return false;
        const uint8_t *p = fBytes + at, *end = fBytes + fTableAt;
        o.kind = *p >> 4;
        o.info = *p & 0x0F;
        ++p;
        uint64_t unit;
        switch (o.kind) {
        case kSimple: o.count = 0; unit = 0; break;
        case kInteger: if (o.info > 4) return false; o.count = uint64_t{1} << o.info; unit = 1; break;
        case kReal: if (o.info != 2 && o.info != 3) return false; o.count = uint64_t{1} << o.info; unit = 1; break;
        case kDate: if (o.info != 3) return false; o.count = 8; unit = 1; break;
        case kData: case kASCII: unit = 1; break;
        case kUTF16: unit = 2; break;
        case kArray: unit = fRefSize; break;
        case kDictionary: unit = 2 * uint64_t{fRefSize}; break;
        default: return false;  // sets, ids and newer kinds are not carried
        }
        if (unit != 0 && o.kind >= kData) {
            o.count = o.info;
            if (o.info == 0x0F) {  // the count follows as an integer object
                if (p >= end || (*p >> 4) != kInteger || (*p & 0x0F) > 3) return false;
                size_t n = size_t{1} << (*p & 0x0F);
                if (static_cast<size_t>(end - p - 1) < n) return false;
                o.count = BigEndian(p + 1, n);
                p += 1 + n;
            }
        }
        if (unit != 0 && o.count > static_cast<uint64_t>(end - p) / unit) return false;
        o.body = p;
        return true;
    }

    uint64_t Ref(const Object &o, uint64_t i) const { return BigEndian(o.body + i * fRefSize, fRefSize); }

    // Measures the object and everything it reaches; each object's body is
    // read once, so the pass is linear in the file. Recursion stays within
    // the depth limit.
    bool Visit(uint64_t index, unsigned depth) {
        Measure &m = fMeasure[index];
        if (m.state == Measure::kOpen) return false;  // a cycle
        if (m.state == Measure::kDone) return depth + m.height <= kMaxDepth;
        if (depth > kMaxDepth) return false;
        Object o;
        if (!Locate(index, o)) return false;
        m.state = Measure::kOpen;
        m.nodes = 1;
        if (o.kind == kArray || o.kind == kDictionary) {
            const uint64_t keys = o.kind == kDictionary ? o.count : 0;
            for (uint64_t i = 0; i < keys; ++i) {
                uint64_t key = Ref(o, i);
                if (!CheckKey(key)) return false;
                m.keyBytes = SaturatingAdd(m.keyBytes, fMeasure[key].copiedBytes);
            }
            for (uint64_t i = 0; i < o.count; ++i) {
                uint64_t child = Ref(o, keys + i);
                if (child >= fCount || !Visit(child, depth + 1)) return false;
                const Measure &c = fMeasure[child];
                m.height = std::max(m.height, c.height + 1);
                m.nodes = SaturatingAdd(m.nodes, SaturatingAdd(c.nodes, keys ? 1 : 0));
                m.keyBytes = SaturatingAdd(m.keyBytes, c.keyBytes);
                m.copiedBytes = SaturatingAdd(m.copiedBytes, c.copiedBytes);
            }
        } else if (o.kind == kSimple) {
            if (o.info != 0x08 && o.info != 0x09) return false;
        } else if (o.kind == kData || o.kind == kASCII || o.kind == kUTF16) {
            m.copiedBytes = o.count * (o.kind == kUTF16 ? 2 : 1);
        }
        m.state = Measure::kDone;
        return true;
    }

    // A key is text without U+0000; each key object is checked once, however
    // often it is used. Its copiedBytes then give its length.
    bool CheckKey(uint64_t index) {
        if (index >= fCount) return false;
        Measure &m = fMeasure[index];
        if (m.isKey) return true;
        if (m.state == Measure::kUnseen && !Visit(index, kMaxDepth)) return false;
        Object o;
        Locate(index, o);
        if (o.kind == kASCII) {
            if (std::memchr(o.body, 0, static_cast<size_t>(o.count)) != nullptr) return false;
        } else if (o.kind == kUTF16) {
            for (uint64_t i = 0; i < o.count; ++i)
                if (o.body[2 * i] == 0 && o.body[2 * i + 1] == 0) return false;
        } else {
            return false;
        }
        m.isKey = true;
        return true;
    }

    // Text of a string object.
    CFStringRef Text(const Object &o, bool isMutable) const {
        std::string utf8;
        if (o.kind == kASCII) {
            utf8.assign(reinterpret_cast<const char *>(o.body), static_cast<size_t>(o.count));
        } else {
            std::u16string units(static_cast<size_t>(o.count), u'\0');
            for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(BigEndian(o.body + 2 * i, 2));
            utf8 = UTF16ToUTF8(units);
        }
        return fMaker.String(std::move(utf8), isMutable);
    }

    CFTypeRef Leaf(const Object &o, bool copy) const {
        switch (o.kind) {
        case kSimple: return o.info == 0x09 ? kCFBooleanTrue : kCFBooleanFalse;
        case kInteger: {
            // 1, 2 and 4 bytes are unsigned; 8 and 16 bytes are signed.
            if (o.count <= 4) return MakeInteger(static_cast<__int128>(BigEndian(o.body, o.count)));
            if (o.count == 8) return MakeInteger(static_cast<int64_t>(BigEndian(o.body, 8)));
            unsigned __int128 high = BigEndian(o.body, 8), low = BigEndian(o.body + 8, 8);
            return MakeInteger(static_cast<__int128>((high << 64) | low));
        }
        case kReal: case kDate: {
            double d;
            if (o.count == 4) {
                uint32_t bits = static_cast<uint32_t>(BigEndian(o.body, 4));
                float f;
                std::memcpy(&f, &bits, 4);
                d = f;
            } else {
                uint64_t bits = BigEndian(o.body, 8);
                std::memcpy(&d, &bits, 8);
            }
            if (o.kind == kDate) return CFDateCreate(nullptr, d);
            return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
        }
        case kData: return fMaker.Data(o.body, static_cast<size_t>(o.count), copy);
        default: return Text(o, copy);
        }
    }

    // Builds what Visit measured: only text that is not UTF-8 can fail here.
    CFTypeRef Build(uint64_t index, bool isKey) {
        Object o;
        Locate(index, o);
        const bool container = o.kind == kArray || o.kind == kDictionary;
        const bool copied = container ? fMaker.mutableContainers : !isKey && fMaker.mutableLeaves && (o.kind == kData || o.kind == kASCII || o.kind == kUTF16);
        if (!copied && fBuilt[index]) return CFRetain(fBuilt[index]);
        CFTypeRef made;
        if (o.kind == kArray) {
            CFMutableArrayRef a = fMaker.Array();
            for (uint64_t i = 0; i < o.count; ++i) {
                CFTypeRef v = Build(Ref(o, i), false);
                if (v == nullptr) return Drop(a);
                CFArrayAppendValue(a, v);
                CFRelease(v);
            }
            made = a;
        } else if (o.kind == kDictionary) {
            CFMutableDictionaryRef d = fMaker.Dictionary();
            for (uint64_t i = 0; i < o.count; ++i) {
                CFTypeRef k = Build(Ref(o, i), true);
                if (k == nullptr) return Drop(d);
                CFTypeRef v = Build(Ref(o, o.count + i), false);
                if (v != nullptr) CFDictionarySetValue(d, k, v);
                CFRelease(k);
                if (v == nullptr) return Drop(d);
                CFRelease(v);
            }
            made = d;
        } else {
            made = Leaf(o, copied);
            if (made == nullptr) return nullptr;
        }
        if (container) fMaker.Seal(made);
        if (!copied) fBuilt[index] = CFRetain(made);
        return made;
    }

    static CFTypeRef Drop(CFTypeRef partial) {
        CFRelease(partial);
        return nullptr;
    }

    const uint8_t *fBytes;
    size_t fLength;
    Maker fMaker;
    unsigned fOffsetSize = 0, fRefSize = 0;
    uint64_t fCount = 0, fTop = 0, fTableAt = 0;
    std::vector<Measure> fMeasure;
    std::vector<CFTypeRef> fBuilt;  // objects shared by every reference to them
};

}  // namespace

CFPropertyListRef ReadBinary(const uint8_t *bytes, size_t length, CFOptionFlags mutability) {
    return Reader(bytes, length, mutability).Read();
}

}  // namespace cf::plist
