/*
 * Translates property values to CoreFoundation objects and back, calling itself for nested arrays
 * and dictionaries. CreateCFValue builds objects with one reference for the caller, while
 * MakePropertyValue copies out of an object it only borrows. In both directions one element that
 * cannot be converted fails the whole container, so a caller does not get a partial result.
 */
#include "PropertyConversion.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace IOKitClient {

using CantorEmulator::PropertyValue;

namespace {

// Picks the CF number type by value for widths up to 32 and by width above that. An unsigned
// 4294967295 is over 2147483647, so it is stored as 64-bit; a signed -1 stays 32-bit.
CFNumberRef CreateNumber(const PropertyValue &value) {
    if (value.width <= 32) {
        std::int64_t wide = value.isSigned ? value.AsSigned() : static_cast<std::int64_t>(value.AsUnsigned());
        if (wide >= std::numeric_limits<std::int32_t>::min() && wide <= std::numeric_limits<std::int32_t>::max()) {
            SInt32 narrow = static_cast<SInt32>(wide);
            return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &narrow);
        }
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &wide);
    }
    // The cast keeps the bit pattern, so an unsigned 64-bit value with all bits set reads as -1 in
    // the CF number.
    SInt64 wide = static_cast<SInt64>(value.bits);
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &wide);
}

}  // namespace

CFTypeRef CreateCFValue(const PropertyValue &value) {
    switch (value.kind) {
    case PropertyValue::Kind::Integer:
        return CreateNumber(value);
    case PropertyValue::Kind::String:
        return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(value.text.data()),
                                       static_cast<CFIndex>(value.text.size()), kCFStringEncodingUTF8, false);
    case PropertyValue::Kind::Boolean:
        // The boolean constants are shared, so they are retained here; the caller can then release
        // this result like one that was newly created.
        return CFRetain(value.boolean ? kCFBooleanTrue : kCFBooleanFalse);
    case PropertyValue::Kind::Data:
        return CFDataCreate(kCFAllocatorDefault, value.data.data(), static_cast<CFIndex>(value.data.size()));
    case PropertyValue::Kind::Array: {
        // A capacity of 0 sets no limit on the size, and the type callbacks make the array retain
        // what is added.
        CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
        if (!array) return nullptr;
        for (const PropertyValue &item : value.array) {
            CFTypeRef element = CreateCFValue(item);
            if (!element) {
                CFRelease(array);
                return nullptr;
            }
            CFArrayAppendValue(array, element);
            // The array holds its own reference by now, so this drops the one CreateCFValue
            // returned. Without it each element would leak.
            CFRelease(element);
        }
        return array;
    }
    case PropertyValue::Kind::Dictionary: {
        CFMutableDictionaryRef dict =
            CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        if (!dict) return nullptr;
        for (const auto &[key, item] : value.entries) {
            CFStringRef cfKey = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(key.data()),
                                                        static_cast<CFIndex>(key.size()), kCFStringEncodingUTF8, false);
            CFTypeRef element = CreateCFValue(item);
            if (cfKey && element) CFDictionarySetValue(dict, cfKey, element);
            // Key and element are released before the failure check because either one may exist
            // without the other. On success the dictionary has retained both.
            if (cfKey) CFRelease(cfKey);
            if (element) CFRelease(element);
            if (!cfKey || !element) {
                CFRelease(dict);
                return nullptr;
            }
        }
        return dict;
    }
    }
    // Reached only when kind matches none of the cases above.
    return nullptr;
}

namespace {

// State passed through the context pointer of CFDictionaryApplyFunction: the dictionary being
// filled and whether each entry so far was converted.
struct DictionaryWalk {
    PropertyValue *out;
    bool ok;
};

void AddEntry(const void *key, const void *value, void *context) {
    auto *walk = static_cast<DictionaryWalk *>(context);
    // The walk cannot be stopped from a callback, so after the first failure the remaining entries
    // are passed over.
    if (!walk->ok) return;
    // Property keys are strings; a key of another CF type fails the whole dictionary.
    if (!key || CFGetTypeID(key) != CFStringGetTypeID()) {
        walk->ok = false;
        return;
    }
    auto item = MakePropertyValue(value);
    if (!item) {
        walk->ok = false;
        return;
    }
    walk->out->Set(CFStringToStdString(static_cast<CFStringRef>(key)), std::move(*item));
}

}  // namespace

// Tests the object's CF type ID against each supported type in turn. Null, floating-point numbers
// and other types give nullopt.
std::optional<PropertyValue> MakePropertyValue(CFTypeRef object) {
    if (!object) return std::nullopt;
    CFTypeID type = CFGetTypeID(object);
    if (type == CFNumberGetTypeID()) {
        auto number = static_cast<CFNumberRef>(object);
        if (CFNumberIsFloatType(number)) return std::nullopt;
        SInt64 wide = 0;
        CFNumberGetValue(number, kCFNumberSInt64Type, &wide);
        // Numbers come back signed, with a width of 32 or 64. A 2-byte CF number becomes 32 bits
        // wide, an 8-byte one 64, even when its value is small.
        return PropertyValue::Signed(wide, CFNumberGetByteSize(number) <= 4 ? 32 : 64);
    }
    if (type == CFStringGetTypeID()) return PropertyValue::String(CFStringToStdString(static_cast<CFStringRef>(object)));
    if (type == CFBooleanGetTypeID()) return PropertyValue::Bool(CFBooleanGetValue(static_cast<CFBooleanRef>(object)));
    if (type == CFDataGetTypeID()) {
        auto data = static_cast<CFDataRef>(object);
        const UInt8 *bytes = CFDataGetBytePtr(data);
        // The bytes are copied, so the result does not depend on the CFData staying alive.
        return PropertyValue::Bytes(std::vector<std::uint8_t>(bytes, bytes + CFDataGetLength(data)));
    }
    if (type == CFArrayGetTypeID()) {
        auto array = static_cast<CFArrayRef>(object);
        PropertyValue list = PropertyValue::List();
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
            auto item = MakePropertyValue(CFArrayGetValueAtIndex(array, i));
            if (!item) return std::nullopt;
            list.array.push_back(std::move(*item));
        }
        return list;
    }
    if (type == CFDictionaryGetTypeID()) {
        PropertyValue dict = PropertyValue::Dict();
        DictionaryWalk walk{&dict, true};
        CFDictionaryApplyFunction(static_cast<CFDictionaryRef>(object), AddEntry, &walk);
        // AddEntry reports failure only through this flag, so dict may be half filled here and is
        // dropped.
        if (!walk.ok) return std::nullopt;
        return dict;
    }
    return std::nullopt;
}

}  // namespace IOKitClient
