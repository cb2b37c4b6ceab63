// Property lists: our own readers (CFPropertyListRead.h) take XML and binary
// and our own writer writes XML; libplist writes the binary form.
#include "CFPropertyListRead.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace cf::plist {

// Returns null for bytes that are not UTF-8, which keeps the rule that a string object's text is
// valid UTF-8; the binary reader then gives up the whole read.
CFStringRef Maker::String(std::string utf8, bool isMutable) const {
    if (!IsValidUTF8(utf8)) return nullptr;
    return MakeString(std::move(utf8), isMutable);
}

// The mutable form starts empty and is filled by appending; a capacity of 0 leaves it free to
// grow.
CFDataRef Maker::Data(const uint8_t *bytes, size_t length, bool isMutable) const {
    if (!isMutable) return CFDataCreate(nullptr, bytes, static_cast<CFIndex>(length));
    CFMutableDataRef d = CFDataCreateMutable(nullptr, 0);
    CFDataAppendBytes(d, bytes, static_cast<CFIndex>(length));
    return d;
}

// Mutable whatever the options say, because a reader has to fill it; the binary reader passes it
// to Seal once it is complete.
CFMutableArrayRef Maker::Array() const { return CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks); }

CFMutableDictionaryRef Maker::Dictionary() const {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

}  // namespace cf::plist

namespace {

// libplist's nodes for the binary writer.
struct Builder {
    // Once false it stays false and stops the loops at every level, so one unsupported value
    // refuses the whole tree.
    bool ok = true;
    // Returns a node the caller owns. On failure the result may be null or a partly filled
    // container, so callers must check ok and still free what they got.
    plist_t Build(CFTypeRef obj, int depth) {
        // The root has depth 0, so kMaxDepth itself is still accepted. The limit also ends the
        // recursion when a container holds itself.
        if (obj == nullptr || depth > static_cast<int>(cf::plist::kMaxDepth)) {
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
            // Written as a negated range test so that NaN, which fails both comparisons, is
            // refused too.
            if (!(sec >= INT32_MIN && sec <= INT32_MAX)) {
                ok = false;
                return nullptr;
            }
            // Rounding down keeps the microseconds from going negative: -1.25 becomes second -2
            // plus 750000. Anything finer than a microsecond is cut off.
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
                // The parent takes ownership of the item. A partly built child is attached as
                // well, so that freeing the root frees it.
                if (item) plist_array_append_item(node, item);
            }
            return node;
        }
        if (t == CFDictionaryGetTypeID()) {
            auto d = static_cast<CFDictionaryRef>(obj);
            CFIndex n = CFDictionaryGetCount(d);
            // Filled in parallel, so that keys[i] belongs to values[i]; both need room for the
            // full count.
            std::vector<const void *> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
            CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
            plist_t node = plist_new_dict();
            for (CFIndex i = 0; i < n && ok; ++i) {
                // libplist takes keys as C strings, so a key "a" followed by a zero byte and "b"
                // would be written as "a" and could replace a real "a".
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

CFDataRef ToBinary(CFPropertyListRef propertyList) {
    Builder b;
    plist_t node = b.Build(propertyList, 0);
    if (!b.ok) {
        if (node) plist_free(node);
        return nullptr;
    }
    char *out = nullptr;
    uint32_t len = 0;
    // out is still null if the conversion fails, which is what the test below relies on. The nodes
    // are not needed after this call in either case.
    plist_to_bin(node, &out, &len);
    plist_free(node);
    if (out == nullptr) return nullptr;
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(out), len);
    // The buffer belongs to libplist and must go back through its own function, after CFDataCreate
    // has copied it.
    plist_to_bin_free(out);
    return data;
}

}  // namespace

extern "C" {

// Failure shows only as a null result: error is cleared but never filled in, and format is written
// only on success.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options, CFPropertyListFormat *format, CFErrorRef *error) {
    if (error) *error = nullptr;
    if (data == nullptr) return nullptr;
    CFIndex len = CFDataGetLength(data);
    if (len <= 0) return nullptr;
    const UInt8 *bytes = CFDataGetBytePtr(data);
    // The length test comes first so that memcmp cannot run past short data. Input without this
    // exact prefix goes to the XML reader.
    const bool binary = len >= 8 && std::memcmp(bytes, "bplist00", 8) == 0;
    CFTypeRef result = binary ? cf::plist::ReadBinary(bytes, static_cast<size_t>(len), options)
                              : cf::plist::ReadXML(bytes, static_cast<size_t>(len), options);
    if (format && result) *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    return result;
}

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef alloc, CFDataRef xmlData, CFOptionFlags mutabilityOption, CFStringRef *errorString) {
    if (errorString) *errorString = nullptr;
    CFPropertyListRef result = CFPropertyListCreateWithData(alloc, xmlData, mutabilityOption, nullptr, nullptr);
    // The message is a new string that the caller must release.
    if (result == nullptr && errorString) *errorString = cf::MakeString("the data is not a property list");
    return result;
}

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef propertyList) { return cf::plist::WriteXML(propertyList); }

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList, CFPropertyListFormat format, CFOptionFlags, CFErrorRef *error) {
    if (error) *error = nullptr;
    // The OpenStep format has no writer and gives null.
    if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) return nullptr;
    return format == kCFPropertyListBinaryFormat_v1_0 ? ToBinary(propertyList) : cf::plist::WriteXML(propertyList);
}

Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format) {
    if (format == kCFPropertyListXMLFormat_v1_0) return cf::plist::CanWriteXML(plist);
    // Validity is found by a trial run of the same Builder that ToBinary uses, so both refuse the
    // same objects; the nodes are then thrown away.
    Builder b;
    plist_t node = b.Build(plist, 0);
    if (node) plist_free(node);
    return b.ok;
}

// Copies by writing the binary form and reading it back, so the mutability comes from the option
// and not from the source. What ToBinary refuses, such as an integer beyond 64 bits, gives null.
// Number types are not kept: a kCFNumberSInt8Type number comes back as kCFNumberSInt64Type.
CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef, CFPropertyListRef propertyList, CFOptionFlags mutabilityOption) {
    CFDataRef data = ToBinary(propertyList);
    if (data == nullptr) return nullptr;
    CFPropertyListRef copy = CFPropertyListCreateWithData(nullptr, data, mutabilityOption, nullptr, nullptr);
    CFRelease(data);
    return copy;
}

}  // extern "C"
