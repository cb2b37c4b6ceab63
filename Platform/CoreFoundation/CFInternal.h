// Private to our CoreFoundation: the object layout behind the opaque refs.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <atomic>
#include <string>
#include <vector>

namespace cf {

enum TypeID : CFTypeID {
    kTypeString = 1,
    kTypeNumber,
    kTypeBoolean,
    kTypeData,
    kTypeArray,
    kTypeDictionary,
    kTypeURL,
    kTypeBundle,
    kTypeNull,
    kTypeRunLoop,
    kTypeRunLoopSource,
    kTypeRunLoopTimer,
    kTypeFileDescriptor,
    kTypeUUID,
    kTypeDate,
    kTypeCount
};

// Base of every CF object. Counts are atomic; immortal objects ignore them.
struct Object {
    explicit Object(CFTypeID t) : typeID(t) {}
    virtual ~Object() = default;
    virtual bool Equal(const Object *other) const { return this == other; }
    virtual CFHashCode Hash() const { return reinterpret_cast<CFHashCode>(this); }
    virtual std::string Describe() const;

    const CFTypeID typeID;
    std::atomic<long> retainCount{1};
    bool immortal = false;
    bool isMutable = false;
};

inline const Object *Obj(CFTypeRef cf) { return static_cast<const Object *>(cf); }
inline Object *MutObj(CFTypeRef cf) { return const_cast<Object *>(static_cast<const Object *>(cf)); }

// Aborts with a message when an immutable object is mutated or a ref is of the
// wrong type, as the platform does.
[[noreturn]] void Fatal(const char *function, const char *what);
void RequireType(CFTypeRef cf, CFTypeID type, const char *function);
void RequireMutable(CFTypeRef cf, const char *function);

// UTF-8 helpers shared by strings, URLs and property lists.
bool IsValidUTF8(const std::string &s);
std::u16string UTF8ToUTF16(const std::string &s);
std::string UTF16ToUTF8(const std::u16string &s);
void AppendUTF8(std::string &out, uint32_t codePoint);
// Mac OS Roman: every byte decodes; encoding fails for unmappable characters.
std::string MacRomanToUTF8(const std::string &bytes);
bool UTF8ToMacRoman(const std::string &utf8, std::string &out);

// An integer of any width up to 128 bits (files may hold more than 64), its
// decimal text, and the value of an integer number (none of a float).
CFNumberRef MakeInteger(__int128 value);
std::string IntegerText(__int128 value);
void AppendIntegerText(std::string &out, __int128 value);
bool IntegerValue(CFNumberRef number, __int128 &value);

// Text of a string object (UTF-8).
const std::string &StringText(CFStringRef s);
CFStringRef MakeString(std::string utf8, bool isMutable = false);

// An immutable data object that takes over `bytes` (no copy).
CFDataRef MakeData(std::vector<UInt8> bytes);

}  // namespace cf

struct __CFString : cf::Object {
    __CFString() : Object(cf::kTypeString) {}
    bool Equal(const Object *other) const override;
    CFHashCode Hash() const override;
    std::string Describe() const override { return text; }
    std::string text;  // always valid UTF-8
};
