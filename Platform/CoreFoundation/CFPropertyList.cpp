// Property lists: our own readers (CFPropertyListRead.h) take XML and binary;
// libplist writes them.
#include "CFPropertyListRead.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace cf::plist {

CFStringRef Maker::String(std::string utf8, bool isMutable) const {
    if (!IsValidUTF8(utf8)) return nullptr;
    return MakeString(std::move(utf8), isMutable);
}

CFDataRef Maker::Data(const uint8_t *bytes, size_t length, bool isMutable) const {
    if (!isMutable) return CFDataCreate(nullptr, bytes, static_cast<CFIndex>(length));
    CFMutableDataRef d = CFDataCreateMutable(nullptr, 0);
    CFDataAppendBytes(d, bytes, static_cast<CFIndex>(length));
    return d;
}

CFMutableArrayRef Maker::Array() const { return CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks); }

CFMutableDictionaryRef Maker::Dictionary() const {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

}  // namespace cf::plist

namespace {

// libplist node → CF object with the asked mutability; none for types we do not carry.
CFTypeRef FromPlist(plist_t node, CFOptionFlags mutability) {
    const bool mutableContainers = mutability != kCFPropertyListImmutable;
    const bool mutableLeaves = mutability == kCFPropertyListMutableContainersAndLeaves;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return v ? kCFBooleanTrue : kCFBooleanFalse;
    }
    case PLIST_UINT: {
        // libplist keeps every integer as 64 bits; negative values come back
        // as their two's-complement bits.
        // (So a file integer above the signed 64-bit range reads as the
        // negative number with its bits: libplist 2.2 cannot tell them apart.)
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        int64_t s = static_cast<int64_t>(v);
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &s);
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
    }
    case PLIST_STRING: {
        // By pointer and length: the copying accessor aborts the process on a
        // string holding a zero byte, and these files come from anyone.
        uint64_t length = 0;
        const char *s = plist_get_string_ptr(node, &length);
        if (s == nullptr) return nullptr;
        std::string text(s, static_cast<size_t>(length));
        if (!cf::IsValidUTF8(text)) return nullptr;
        return cf::MakeString(std::move(text), mutableLeaves);
    }
    case PLIST_KEY: {
        char *s = nullptr;
        plist_get_key_val(node, &s);
        if (s == nullptr) return nullptr;
        std::string text(s);
        std::free(s);
        if (!cf::IsValidUTF8(text)) return nullptr;
        return cf::MakeString(std::move(text), mutableLeaves);
    }
    case PLIST_DATA: {
        char *bytes = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &bytes, &len);
        CFTypeRef d;
        if (mutableLeaves) {
            CFMutableDataRef md = CFDataCreateMutable(nullptr, 0);
            CFDataAppendBytes(md, reinterpret_cast<const UInt8 *>(bytes), static_cast<CFIndex>(len));
            d = md;
        } else {
            d = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(bytes), static_cast<CFIndex>(len));
        }
        std::free(bytes);
        return d;
    }
    case PLIST_ARRAY: {
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            CFTypeRef v = FromPlist(plist_array_get_item(node, i), mutability);
            if (v == nullptr) {
                CFRelease(a);
                return nullptr;
            }
            CFArrayAppendValue(a, v);
            CFRelease(v);
        }
        cf::MutObj(a)->isMutable = mutableContainers;
        return a;
    }
    case PLIST_DICT: {
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (value == nullptr) {
                std::free(key);
                break;
            }
            std::string k = key ? key : "";
            std::free(key);
            CFTypeRef v = FromPlist(value, mutability);
            if (v == nullptr || !cf::IsValidUTF8(k)) {
                if (v) CFRelease(v);
                std::free(it);
                CFRelease(d);
                return nullptr;
            }
            CFStringRef ks = cf::MakeString(std::move(k));
            CFDictionarySetValue(d, ks, v);
            CFRelease(ks);
            CFRelease(v);
        }
        std::free(it);
        cf::MutObj(d)->isMutable = mutableContainers;
        return d;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return CFDateCreate(nullptr, static_cast<double>(sec) + static_cast<double>(usec) / 1e6);
    }
    default:
        return nullptr;  // keyed-archive ids are not carried
    }
}

struct Builder {
    bool ok = true;
    plist_t Build(CFTypeRef obj, int depth) {
        if (obj == nullptr || depth > 512) {
            ok = false;
            return nullptr;
        }
        CFTypeID t = CFGetTypeID(obj);
        if (t == CFStringGetTypeID()) {
            // libplist writes up to the first zero byte; such a string is
            // refused rather than written changed.
            const std::string &text = cf::StringText(static_cast<CFStringRef>(obj));
            if (text.find('\0') != std::string::npos) {
                ok = false;
                return nullptr;
            }
            return plist_new_string(text.c_str());
        }
        if (t == CFDateGetTypeID()) {
            double at = CFDateGetAbsoluteTime(static_cast<CFDateRef>(obj));
            double sec = std::floor(at);
            if (!(sec >= INT32_MIN && sec <= INT32_MAX)) {
                ok = false;
                return nullptr;
            }
            return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>((at - sec) * 1e6));
        }
        if (t == CFBooleanGetTypeID()) return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(obj)));
        if (t == CFNumberGetTypeID()) {
            auto n = static_cast<CFNumberRef>(obj);
            if (CFNumberIsFloatType(n)) {
                double d = 0;
                CFNumberGetValue(n, kCFNumberFloat64Type, &d);
                return plist_new_real(d);
            }
            // libplist writes 64 signed bits; a wider value is refused rather
            // than written as another number.
            int64_t v = 0;
            if (!CFNumberGetValue(n, kCFNumberSInt64Type, &v)) {
                ok = false;
                return nullptr;
            }
            return plist_new_uint(static_cast<uint64_t>(v));
        }
        if (t == CFDataGetTypeID()) {
            auto d = static_cast<CFDataRef>(obj);
            return plist_new_data(reinterpret_cast<const char *>(CFDataGetBytePtr(d)), static_cast<uint64_t>(CFDataGetLength(d)));
        }
        if (t == CFArrayGetTypeID()) {
            auto a = static_cast<CFArrayRef>(obj);
            plist_t node = plist_new_array();
            for (CFIndex i = 0; i < CFArrayGetCount(a) && ok; ++i) {
                plist_t item = Build(CFArrayGetValueAtIndex(a, i), depth + 1);
                if (item) plist_array_append_item(node, item);
            }
            return node;
        }
        if (t == CFDictionaryGetTypeID()) {
            auto d = static_cast<CFDictionaryRef>(obj);
            CFIndex n = CFDictionaryGetCount(d);
            std::vector<const void *> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
            CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
            plist_t node = plist_new_dict();
            for (CFIndex i = 0; i < n && ok; ++i) {
                if (keys[i] == nullptr || CFGetTypeID(keys[i]) != CFStringGetTypeID() ||
                    cf::StringText(static_cast<CFStringRef>(keys[i])).find('\0') != std::string::npos) {
                    ok = false;
                    break;
                }
                plist_t item = Build(values[i], depth + 1);
                if (item) plist_dict_set_item(node, cf::StringText(static_cast<CFStringRef>(keys[i])).c_str(), item);
            }
            return node;
        }
        ok = false;
        return nullptr;
    }
};

CFDataRef ToData(CFPropertyListRef propertyList, bool binary) {
    Builder b;
    plist_t node = b.Build(propertyList, 0);
    if (!b.ok) {
        if (node) plist_free(node);
        return nullptr;
    }
    char *out = nullptr;
    uint32_t len = 0;
    if (binary) plist_to_bin(node, &out, &len);
    else plist_to_xml(node, &out, &len);
    plist_free(node);
    if (out == nullptr) return nullptr;
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(out), len);
    if (binary) plist_to_bin_free(out);
    else plist_to_xml_free(out);
    return data;
}

}  // namespace

extern "C" {

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options, CFPropertyListFormat *format, CFErrorRef *error) {
    if (error) *error = nullptr;
    if (data == nullptr) return nullptr;
    CFIndex len = CFDataGetLength(data);
    if (len <= 0 || len > 0x7fffffff) return nullptr;
    const char *bytes = reinterpret_cast<const char *>(CFDataGetBytePtr(data));
    const bool binary = len >= 8 && std::memcmp(bytes, "bplist00", 8) == 0;
    CFTypeRef result;
    if (binary) {
        result = cf::plist::ReadBinary(CFDataGetBytePtr(data), static_cast<size_t>(len), options);
    } else {
        plist_t node = nullptr;
        plist_from_memory(bytes, static_cast<uint32_t>(len), &node);
        if (node == nullptr) return nullptr;
        result = FromPlist(node, options);
        plist_free(node);
    }
    if (format && result) *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    return result;
}

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef alloc, CFDataRef xmlData, CFOptionFlags mutabilityOption, CFStringRef *errorString) {
    if (errorString) *errorString = nullptr;
    CFPropertyListRef result = CFPropertyListCreateWithData(alloc, xmlData, mutabilityOption, nullptr, nullptr);
    if (result == nullptr && errorString) *errorString = cf::MakeString("the data is not a property list");
    return result;
}

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef propertyList) { return ToData(propertyList, false); }

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList, CFPropertyListFormat format, CFOptionFlags, CFErrorRef *error) {
    if (error) *error = nullptr;
    if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) return nullptr;
    return ToData(propertyList, format == kCFPropertyListBinaryFormat_v1_0);
}

Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat) {
    Builder b;
    plist_t node = b.Build(plist, 0);
    if (node) plist_free(node);
    return b.ok;
}

CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef, CFPropertyListRef propertyList, CFOptionFlags mutabilityOption) {
    CFDataRef data = ToData(propertyList, true);
    if (data == nullptr) return nullptr;
    CFPropertyListRef copy = CFPropertyListCreateWithData(nullptr, data, mutabilityOption, nullptr, nullptr);
    CFRelease(data);
    return copy;
}

}  // extern "C"
