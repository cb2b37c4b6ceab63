/*
 * Implements strings that hold their text as UTF-8 while the public calls count and index in
 * UTF-16 units. Bytes in other encodings pass through Decode on the way in and Encode on the way
 * out. Calls that take an index or a range expand the whole text to UTF-16 first, so their cost
 * grows with the string and not with the range. New objects come from MakeString, except for
 * interned constants, which are built under a lock and shared. Formatted text goes through Format
 * and is checked as UTF-8 before it becomes a string.
 */
#include "CFInternal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/random.h>
#include <unordered_map>

namespace cf {

// Takes the length and the top bits from the lead byte, then shifts in six bits per continuation
// byte and judges the finished code point. Empty input is valid.
bool IsValidUTF8(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        else if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut off by the end of the input fails here, which also keeps the reads of p[i
        // + k] in bounds.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Rejects a character spelled with more bytes than it needs: C1 81 decodes to 0x41, which
        // is below 0x80 and must be the single byte 41. Without this, one text could have several
        // byte forms and Equal, which compares bytes, would tell them apart.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        // Four bytes can spell values past the end of Unicode (F4 90 80 80 gives 0x110000), and
        // surrogates belong to UTF-16 alone.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Expects valid UTF-8: the length comes from the lead byte and continuation bytes are not checked.
// The reserve suffices because a character never takes more UTF-16 units than it has UTF-8 bytes.
std::u16string UTF8ToUTF16(const std::string &s) {
    std::u16string out;
    out.reserve(s.size());
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        uint32_t cp = p[i];
        size_t len = cp < 0x80 ? 1 : (cp & 0xE0) == 0xC0 ? 2 : (cp & 0xF0) == 0xE0 ? 3 : 4;
        if (len > 1) {
            cp &= (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
            for (size_t k = 1; k < len && i + k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        i += len;
        // Characters above U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its top
        // bits, 0x3D, give D83D and its low ten bits, 0x200, give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

// Picks the shortest form, as IsValidUTF8 demands: U+00E9 becomes C3 A9. Surrogates are not
// filtered here, so the caller must replace them first, as UTF16ToUTF8 does.
void AppendUTF8(std::string &out, uint32_t cp) {
    if (cp < 0x80) out.push_back(char(cp));
    else if (cp < 0x800) { out.push_back(char(0xC0 | (cp >> 6))); out.push_back(char(0x80 | (cp & 0x3F))); }
    else if (cp < 0x10000) { out.push_back(char(0xE0 | (cp >> 12))); out.push_back(char(0x80 | ((cp >> 6) & 0x3F))); out.push_back(char(0x80 | (cp & 0x3F))); }
    else { out.push_back(char(0xF0 | (cp >> 18))); out.push_back(char(0x80 | ((cp >> 12) & 0x3F))); out.push_back(char(0x80 | ((cp >> 6) & 0x3F))); out.push_back(char(0x80 | (cp & 0x3F))); }
}

std::string UTF16ToUTF8(const std::u16string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // A high surrogate counts as half a pair only if a low one follows. D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = U+1F600, and the extra ++i skips the second half.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
        }
        AppendUTF8(out, cp);
    }
    return out;
}

// The reference points into the string object, so it is good only while that object lives, and it
// sees later appends. The type check has to come before the cast.
const std::string &StringText(CFStringRef s) {
    RequireType(s, kTypeString, "CFString");
    return static_cast<const __CFString *>(s)->text;
}

// Stores the bytes without checking them, so callers must pass valid UTF-8; the length and
// conversion code relies on that. The caller owns the new object.
CFStringRef MakeString(std::string utf8, bool isMutable) {
    auto *s = new __CFString;
    s->text = std::move(utf8);
    s->isMutable = isMutable;
    return s;
}

// Bytes in an encoding to UTF-8; false when they are not valid in it.
static bool Decode(const char *bytes, size_t n, CFStringEncoding enc, std::string &out) {
    // Plain ASCII reads the same in every encoding below: no conversion needed.
    const bool asciiCompatible = enc == kCFStringEncodingUTF8 || enc == kCFStringEncodingASCII ||
                                 enc == kCFStringEncodingMacRoman || enc == kCFStringEncodingISOLatin1 ||
                                 enc == kCFStringEncodingWindowsLatin1;
    // Empty input also takes this path, since all_of holds for an empty range. An encoding outside
    // the list skips it and fails in the switch, even for plain ASCII.
    if (asciiCompatible && std::all_of(bytes, bytes + n, [](char c) { return (unsigned char)c < 0x80; })) {
        out.assign(bytes, n);
        return true;
    }
    std::string in(bytes, n);
    switch (enc) {
    case kCFStringEncodingUTF8:
        if (!IsValidUTF8(in)) return false;
        out = std::move(in);
        return true;
    case kCFStringEncodingASCII:
        for (unsigned char c : in)
            if (c >= 0x80) return false;
        out = std::move(in);
        return true;
    case kCFStringEncodingMacRoman:
        out = MacRomanToUTF8(in);
        return true;
    case kCFStringEncodingISOLatin1:
    case kCFStringEncodingWindowsLatin1: {
        // ISO Latin-1 gives each byte the code point of the same value, so widening is the whole
        // conversion: E9 becomes U+00E9, stored as C3 A9.
        std::u16string u;
        for (unsigned char c : in) u.push_back(c);
        out = UTF16ToUTF8(u);
        return true;
    }
    default:
        return false;
    }
}

// UTF-8 to an encoding; false when a character has no form in it.
static bool Encode(const std::string &text, CFStringEncoding enc, std::string &out) {
    switch (enc) {
    case kCFStringEncodingUTF8:
        out = text;
        return true;
    case kCFStringEncodingASCII:
        for (unsigned char c : text)
            if (c >= 0x80) return false;
        out = text;
        return true;
    case kCFStringEncodingMacRoman:
        return UTF8ToMacRoman(text, out);
    case kCFStringEncodingISOLatin1:
    case kCFStringEncodingWindowsLatin1:
        out.clear();
        // A character above U+FFFF arrives as two surrogates, and the first already exceeds 0xFF,
        // so it fails like any other character with no one-byte form. On failure out may hold the
        // part converted so far, so callers must not use it.
        for (char16_t c : UTF8ToUTF16(text)) {
            if (c > 0xFF) return false;
            out.push_back(char(c));
        }
        return true;
    default:
        return false;
    }
}

}  // namespace cf

using cf::StringText;

// Compares bytes only: mutability plays no part, and composed and decomposed spellings of one
// character differ. The cast needs other to be a string already. Hash reads the same text, so
// equal strings get equal codes.
bool __CFString::Equal(const Object *other) const { return text == static_cast<const __CFString *>(other)->text; }

namespace {

// SipHash-1-3 under a key drawn once per process: dictionary keys come from
// files any account writes, and with a fixed, public hash function one could
// pick thousands of keys that share a hash code and make every lookup a scan.
uint64_t Rotate(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipKey {
    uint64_t k0, k1;
};

SipKey ProcessKey() {
    SipKey key{0x736f6d6570736575ULL, 0x646f72616e646f6dULL};
    uint64_t random[2];
    // The random words are mixed in only when all 16 bytes arrived, so a partly filled buffer is
    // never read.
    if (getrandom(random, sizeof random, 0) == static_cast<ssize_t>(sizeof random)) {
        key.k0 ^= random[0];
        key.k1 ^= random[1];
    }
    return key;
}

uint64_t SipHash13(const std::string &text) {
    // Initialised on the first call, once even with several threads. Codes stay consistent within
    // a process but differ between runs, so they must not be stored or sent elsewhere.
    static const SipKey key = ProcessKey();
    uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL, v1 = key.k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL, v3 = key.k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1; v1 = Rotate(v1, 13); v1 ^= v0; v0 = Rotate(v0, 32);
        v2 += v3; v3 = Rotate(v3, 16); v3 ^= v2;
        v0 += v3; v3 = Rotate(v3, 21); v3 ^= v0;
        v2 += v1; v1 = Rotate(v1, 17); v1 ^= v2; v2 = Rotate(v2, 32);
    };
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m;
        // memcpy reads the word without needing the text to be aligned for uint64_t.
        std::memcpy(&m, p + i, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The final word holds the length, modulo 256, in its top byte and the 0 to 7 leftover bytes
    // below. An 11-byte text leaves three bytes in bits 0 to 23 and puts 0x0B on top. The largest
    // shift is 48, so the tail never reaches the length byte.
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(p[i + j]) << (8 * j);
    v3 ^= last;
    round();
    v0 ^= last;
    // Finalisation: one round was spent on each word, and three more follow here, which are the 1
    // and 3 of the name.
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

// Worked out from the current text on each call, so appending to a mutable string changes its
// code. A string used as a key in a hash table must not be altered while it is there.
CFHashCode __CFString::Hash() const { return static_cast<CFHashCode>(SipHash13(text)); }

// Returns a copy that does not depend on the string's lifetime. Null gives an empty string, so the
// two cannot be told apart.
std::string CFStringToStdString(CFStringRef s) { return s ? StringText(s) : std::string(); }

extern "C" {

CFTypeID CFStringGetTypeID(void) { return cf::kTypeString; }

CFStringRef __CFStringMakeConstantString(const char *cStr) {
    static std::mutex mutex;
    // Keyed by the literal's raw bytes, before decoding. The table is allocated and never deleted,
    // so constants stay usable while static objects are being destroyed at exit.
    static auto *table = new std::unordered_map<std::string, CFStringRef>;
    // Held over both the search and the insert, so two threads asking for the same literal get the
    // same object.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = table->find(cStr);
    if (it != table->end()) return it->second;
    std::string text;
    // Literals that are not valid UTF-8 are read as Mac Roman. That branch of Decode returns true
    // for any bytes, so a constant is always produced.
    if (!cf::Decode(cStr, std::strlen(cStr), kCFStringEncodingUTF8, text)) cf::Decode(cStr, std::strlen(cStr), kCFStringEncodingMacRoman, text);
    auto *s = new __CFString;
    s->text = std::move(text);
    // Every caller gets this same pointer with no retain of its own, so the object has to outlast
    // any number of releases.
    s->immortal = true;
    table->emplace(cStr, s);
    return s;
}

// Reads up to the first zero byte. Null means a null pointer, an unsupported encoding or bytes not
// valid in it.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *cStr, CFStringEncoding encoding) {
    if (cStr == nullptr) return nullptr;
    std::string text;
    if (!cf::Decode(cStr, std::strlen(cStr), encoding, text)) return nullptr;
    return cf::MakeString(std::move(text));
}

// The explicit length lets zero bytes inside the text survive, unlike in
// CFStringCreateWithCString. The final flag is ignored.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8 *bytes, CFIndex numBytes, CFStringEncoding encoding, Boolean) {
    if (numBytes < 0 || (bytes == nullptr && numBytes > 0)) return nullptr;
    std::string text;
    if (!cf::Decode(reinterpret_cast<const char *>(bytes), static_cast<size_t>(numBytes), encoding, text)) return nullptr;
    return cf::MakeString(std::move(text));
}

// Unpaired surrogates are stored as U+FFFD, so what is read back can differ from the input though
// the number of units stays the same.
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar *chars, CFIndex numChars) {
    std::u16string u(reinterpret_cast<const char16_t *>(chars), static_cast<size_t>(numChars));
    return cf::MakeString(cf::UTF16ToUTF8(u));
}

// An immutable string is shared by retaining it; only a mutable one is duplicated. Either way the
// caller owes one release.
CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString) {
    if (!cf::Obj(theString)->isMutable) return static_cast<CFStringRef>(CFRetain(theString));
    return cf::MakeString(StringText(theString));
}

// The range counts UTF-16 units and may cut a surrogate pair, whose remaining half becomes U+FFFD.
// From "a" followed by U+1F600, three units in all, the range {0, 2} yields "a" and U+FFFD.
CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef str, CFRange range) {
    std::u16string u = cf::UTF8ToUTF16(StringText(str));
    if (range.location < 0 || range.length < 0 || static_cast<size_t>(range.location + range.length) > u.size())
        cf::Fatal("CFStringCreateWithSubstring", "range out of bounds");
    return cf::MakeString(cf::UTF16ToUTF8(u.substr(static_cast<size_t>(range.location), static_cast<size_t>(range.length))));
}

CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) {
    // MakeString allocates a non-const object and only returns it through a const pointer, so
    // casting the const away is legal.
    return const_cast<CFMutableStringRef>(cf::MakeString(std::string(), true));
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef theString) {
    return const_cast<CFMutableStringRef>(cf::MakeString(StringText(theString), true));
}

// Counts without converting: each byte that is not a continuation starts a character, and a lead
// of F0 or more means a surrogate pair. C3 A9 F0 9F 98 80 gives 1 + 2 = 3. The result must match
// the size UTF8ToUTF16 produces, because callers build ranges from it.
CFIndex CFStringGetLength(CFStringRef theString) {
    const std::string &t = StringText(theString);
    CFIndex n = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
    }
    return n;
}

// Converts the whole string for a single unit, so walking a string by index takes quadratic time;
// CFStringGetCharacters fetches a range with one conversion. The unit returned may be half of a
// surrogate pair.
UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx) {
    std::u16string u = cf::UTF8ToUTF16(StringText(theString));
    if (idx < 0 || static_cast<size_t>(idx) >= u.size()) cf::Fatal("CFStringGetCharacterAtIndex", "index out of bounds");
    return u[static_cast<size_t>(idx)];
}

// The buffer must have room for range.length units. No terminator is written.
void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar *buffer) {
    std::u16string u = cf::UTF8ToUTF16(StringText(theString));
    if (range.location < 0 || range.length < 0 || static_cast<size_t>(range.location + range.length) > u.size())
        cf::Fatal("CFStringGetCharacters", "range out of bounds");
    std::memcpy(buffer, u.data() + range.location, static_cast<size_t>(range.length) * sizeof(UniChar));
}

// All or nothing: on any failure the buffer is left untouched. The size must include the
// terminator, so "abc" needs 4 bytes.
Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (buffer == nullptr || bufferSize <= 0) return false;
    std::string out;
    if (!cf::Encode(StringText(theString), encoding, out)) return false;
    if (static_cast<CFIndex>(out.size()) + 1 > bufferSize) return false;
    std::memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = '\0';
    return true;
}

// The pointer is the string's own storage and dies with it. Null is an ordinary answer even for a
// good string, so callers need CFStringGetCString as a fallback.
const char *CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
    // Only immutable strings hand out their storage, and only where it is
    // already in the asked encoding.
    if (cf::Obj(theString)->isMutable) return nullptr;
    const std::string &t = StringText(theString);
    if (encoding == kCFStringEncodingUTF8) return t.c_str();
    if (encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingMacRoman) {
        for (unsigned char c : t)
            if (c >= 0x80) return nullptr;
        return t.c_str();
    }
    return nullptr;
}

// Three bytes per unit is enough for UTF-8: a lone unit needs at most three, and a surrogate pair
// needs four for its two units. Ten units give 30. The terminator is not counted.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

// Converts one character at a time and returns how many UTF-16 units were taken, while usedBufLen
// receives the bytes. With a null buffer it only measures, and maxBufLen is ignored.
CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte, Boolean, UInt8 *buffer,
                         CFIndex maxBufLen, CFIndex *usedBufLen) {
    std::u16string u = cf::UTF8ToUTF16(StringText(theString));
    if (range.location < 0 || range.length < 0 || static_cast<size_t>(range.location + range.length) > u.size())
        cf::Fatal("CFStringGetBytes", "range out of bounds");
    CFIndex converted = 0, used = 0;
    for (CFIndex i = range.location; i < range.location + range.length; ++i) {
        std::string piece;
        std::u16string one(1, u[static_cast<size_t>(i)]);
        // Both halves of a pair must be encoded together, as neither has a UTF-8 form alone. If
        // the range ends between them, the high half stays alone and UTF16ToUTF8 turns it into
        // U+FFFD.
        if (u[static_cast<size_t>(i)] >= 0xD800 && u[static_cast<size_t>(i)] <= 0xDBFF && i + 1 < range.location + range.length) {
            one.push_back(u[static_cast<size_t>(++i)]);
            ++converted;
        }
        if (!cf::Encode(cf::UTF16ToUTF8(one), encoding, piece)) {
            // A zero lossByte means stop at the first character the encoding lacks; any other
            // value stands in for that character as one byte.
            if (lossByte == 0) break;
            piece.assign(1, static_cast<char>(lossByte));
        }
        // Tested before copying, so a character is written whole or not at all.
        if (buffer != nullptr && used + static_cast<CFIndex>(piece.size()) > maxBufLen) break;
        if (buffer != nullptr) std::memcpy(buffer + used, piece.data(), piece.size());
        used += static_cast<CFIndex>(piece.size());
        ++converted;
    }
    if (usedBufLen) *usedBufLen = used;
    return converted;
}

CFStringEncoding CFStringGetSystemEncoding(void) { return kCFStringEncodingMacRoman; }

// Orders by UTF-16 unit value, not by any language's rules, and a string that is a prefix of the
// other sorts first. Folding touches only ASCII: "Zoo" sorts before "apple" unfolded (0x5A < 0x61)
// but after it folded (0x7A > 0x61).
static int FoldCompare(const std::u16string &a, const std::u16string &b, bool fold) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = a[i], y = b[i];
        if (fold) {
            if (x < 0x80) x = static_cast<char16_t>(std::tolower(x));
            if (y < 0x80) y = static_cast<char16_t>(std::tolower(y));
        }
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options) {
    int r = FoldCompare(cf::UTF8ToUTF16(StringText(a)), cf::UTF8ToUTF16(StringText(b)), (options & kCFCompareCaseInsensitive) != 0);
    return r < 0 ? kCFCompareLessThan : r > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix) {
    const std::string &t = StringText(theString), &p = StringText(prefix);
    // compare clamps the count to the length of t, so a prefix longer than the string simply comes
    // out unequal. An empty prefix matches.
    return t.compare(0, p.size(), p) == 0;
}

Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix) {
    const std::string &t = StringText(theString), &s = StringText(suffix);
    // The size test must come first, or the unsigned subtraction would wrap and compare would
    // throw.
    return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
}

// Skips leading white space, accepts a sign and stops at the first non-digit: "12abc" gives 12,
// and text with no number gives 0.
SInt32 CFStringGetIntValue(CFStringRef str) { return static_cast<SInt32>(std::strtol(StringText(str).c_str(), nullptr, 10)); }

void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString) {
    cf::RequireType(theString, cf::kTypeString, "CFStringAppend");
    cf::RequireMutable(theString, "CFStringAppend");
    // Appending a string to itself works, as std::string allows its own text as the operand.
    // Pointers taken from the old text may dangle afterwards.
    theString->text += StringText(appendedString);
}

void CFStringAppendCString(CFMutableStringRef theString, const char *cStr, CFStringEncoding encoding) {
    cf::RequireType(theString, cf::kTypeString, "CFStringAppendCString");
    cf::RequireMutable(theString, "CFStringAppendCString");
    std::string text;
    // Bytes that cannot be decoded leave the string unchanged, and the caller is not told.
    if (cf::Decode(cStr, std::strlen(cStr), encoding, text)) theString->text += text;
}

// Formatting: printf conversions plus %@ (the object's description).
static std::string Format(const std::string &format, va_list args) {
    // Each conversion is taken apart, rebuilt as a C format string and passed to snprintf with one
    // argument. Arguments must match the format in number and type, since va_arg cannot check
    // them.
    std::string out;
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        std::string flags;
        while (i < format.size() && std::strchr("-+ #0'", format[i])) flags.push_back(format[i++]);
        std::string width, precision;
        int starWidth = -1, starPrecision = -1;
        bool hasPrecision = false;
        // Arguments are taken in the order printf uses: star width, star precision, then the
        // value. Reading them in another order would shift the rest.
        if (i < format.size() && format[i] == '*') { starWidth = va_arg(args, int); ++i; }
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) width.push_back(format[i++]);
        if (i < format.size() && format[i] == '.') {
            hasPrecision = true;
            ++i;
            if (i < format.size() && format[i] == '*') { starPrecision = va_arg(args, int); ++i; }
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) precision.push_back(format[i++]);
        }
        std::string length;
        while (i < format.size() && std::strchr("hlqLzjt", format[i])) length.push_back(format[i++]);
        // The format ended inside a conversion, so its text is copied as written: "50%" comes out
        // as "50%".
        if (i >= format.size()) {
            out += format.substr(start);
            break;
        }
        char conv = format[i++];
        // Flags, width and precision before @ are parsed but have no effect on the description.
        if (conv == '@') {
            CFTypeRef obj = va_arg(args, CFTypeRef);
            out += obj ? cf::Obj(obj)->Describe() : "(null)";
            continue;
        }
        std::string conversion = "%" + flags;
        conversion += starWidth >= 0 ? std::to_string(starWidth) : width;
        if (hasPrecision) conversion += "." + (starPrecision >= 0 ? std::to_string(starPrecision) : precision);
        // The q length is a BSD spelling of ll, so "%qd" is passed on as "%lld".
        std::string len = length == "q" ? "ll" : length;
        conversion += len;
        conversion.push_back(conv);
        char buf[512];
        int n = 0;
        switch (conv) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
            // The type named in va_arg must have the size the caller passed, or later arguments
            // are misread. char and short arrive promoted to int, so h and hh use the last branch.
            if (len == "ll" || len == "j") n = std::snprintf(buf, sizeof buf, conversion.c_str(), va_arg(args, long long));
            else if (len == "l" || len == "z" || len == "t") n = std::snprintf(buf, sizeof buf, conversion.c_str(), va_arg(args, long));
            else n = std::snprintf(buf, sizeof buf, conversion.c_str(), va_arg(args, int));
            break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            if (len == "L") n = std::snprintf(buf, sizeof buf, conversion.c_str(), va_arg(args, long double));
            else n = std::snprintf(buf, sizeof buf, conversion.c_str(), va_arg(args, double));
            break;
        case 's': {
            const char *s = va_arg(args, const char *);
            std::string tmp = s ? s : "(null)";
            // Strings may be longer than buf, so this buffer grows with the text and has 512 bytes
            // to spare for padding and the terminator. The continue skips the shared append below.
            std::vector<char> big(tmp.size() + 512);
            std::snprintf(big.data(), big.size(), conversion.c_str(), tmp.c_str());
            out += big.data();
            continue;
        }
        case 'p':
            n = std::snprintf(buf, sizeof buf, conversion.c_str(), va_arg(args, void *));
            break;
        default:
            // An unknown conversion is copied out as written, and no value is read for it.
            out += format.substr(start, i - start);
            continue;
        }
        // snprintf returns the length it wanted, not what it wrote. "%600d" returns 600 while buf
        // holds 511 characters and a terminator, so the count is clamped.
        if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
    }
    return out;
}

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFTypeRef, CFStringRef format, va_list arguments) {
    if (format == nullptr) return nullptr;
    va_list copy;
    // Format consumes its list, so it works on a copy and the caller's own list stays where it
    // was.
    va_copy(copy, arguments);
    std::string text = Format(StringText(format), copy);
    va_end(copy);
    // A %s argument can bring in bytes that are not UTF-8. The whole result is then read as Mac
    // Roman, so that MakeString still gets valid text.
    if (!cf::IsValidUTF8(text)) text = cf::MacRomanToUTF8(text);
    return cf::MakeString(std::move(text));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFTypeRef formatOptions, CFStringRef format, ...) {
    va_list args;
    va_start(args, format);
    CFStringRef s = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, args);
    va_end(args);
    return s;
}

void CFStringAppendFormat(CFMutableStringRef theString, CFTypeRef formatOptions, CFStringRef format, ...) {
    va_list args;
    va_start(args, format);
    CFStringRef s = CFStringCreateWithFormatAndArguments(nullptr, formatOptions, format, args);
    va_end(args);
    // A null format yields no string and leaves the target as it was. Otherwise the temporary is
    // ours and must be released once appended.
    if (s) {
        CFStringAppend(theString, s);
        CFRelease(s);
    }
}

}  // extern "C"
