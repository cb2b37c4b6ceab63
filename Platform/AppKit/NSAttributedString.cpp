/*
 * Keeps a string and a flat list of attribute entries, each a retained name and value over a
 * character range. Entries may overlap and are not split or merged when added; a lookup scans the
 * list and the last entry covering an index wins. Runs are therefore worked out on demand from the
 * entry boundaries.
 */
#include "NSAttributedString.h"

#include <algorithm>

const CFStringRef NSUnderlineStyleAttributeName = CFSTR("NSUnderline");
const CFStringRef NSLinkAttributeName = CFSTR("NSLink");
const CFStringRef NSFontAttributeName = CFSTR("NSFont");

namespace {
// The end is exclusive: location 2 with length 3 covers 2, 3 and 4, and an empty range covers
// nothing.
bool Covers(CFRange range, CFIndex index) { return index >= range.location && index < range.location + range.length; }
}  // namespace

NSAttributedString *NSAttributedString::initWithString(CFStringRef string) { return initWithString(string, nullptr); }

// A null string releases the object and returns null, so callers must go on with the returned
// pointer.
NSAttributedString *NSAttributedString::initWithString(CFStringRef string, CFDictionaryRef attributes) {
    if (string == nullptr) {
        release();
        return nullptr;
    }
    // Must be set before the entries are made, because length() reads it.
    fString = static_cast<CFStringRef>(CFRetain(string));
    if (attributes) {
        CFIndex count = CFDictionaryGetCount(attributes);
        std::vector<const void *> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues(attributes, keys.data(), values.data());
        for (CFIndex i = 0; i < count; ++i) {
            fAttributes.push_back({static_cast<CFStringRef>(CFRetain(keys[i])), CFRetain(values[i]), CFRangeMake(0, length())});
        }
    }
    return this;
}

CFIndex NSAttributedString::length() const { return CFStringGetLength(fString); }

std::vector<CFStringRef> NSAttributedString::attributeNamesAtIndex(CFIndex index) const {
    std::vector<CFStringRef> names;
    for (const auto &a : fAttributes) {
        if (!Covers(a.range, index)) continue;
        auto same = [&](CFStringRef n) { return CFEqual(n, a.name); };
        // Overlapping entries can repeat a name; it is listed once, at the place of its first
        // entry. The names are not retained for the caller.
        if (std::find_if(names.begin(), names.end(), same) == names.end()) names.push_back(a.name);
    }
    return names;
}

CFTypeRef NSAttributedString::attributeAtIndex(CFStringRef name, CFIndex index) const {
    CFTypeRef value = nullptr;
    for (const auto &a : fAttributes)
        if (Covers(a.range, index) && CFEqual(a.name, name)) value = a.value;
    return value;
}

// The run is narrowed by every entry boundary, whatever the name. With length 10 and entries at
// (0, 10) and (4, 3), index 2 gives (0, 4), index 5 gives (4, 3) and index 8 gives (7, 3).
// Neighbouring runs with equal attributes are not joined.
CFDictionaryRef NSAttributedString::copyAttributesAtIndex(CFIndex index, CFRange *effectiveRange) const {
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFIndex start = 0, end = length();
    for (const auto &a : fAttributes) {
        CFIndex aStart = a.range.location, aEnd = a.range.location + a.range.length;
        if (Covers(a.range, index)) {
            start = std::max(start, aStart);
            end = std::min(end, aEnd);
        } else if (aEnd <= index) {
            start = std::max(start, aEnd);
        } else if (aStart > index) {
            end = std::min(end, aStart);
        }
    }
    for (CFStringRef name : attributeNamesAtIndex(index)) CFDictionarySetValue(dictionary, name, attributeAtIndex(name, index));
    if (effectiveRange) *effectiveRange = CFRangeMake(start, end - start);
    return dictionary;
}

void NSAttributedString::dealloc() {
    for (auto &a : fAttributes) {
        CFRelease(a.name);
        CFRelease(a.value);
    }
    // Null when initWithString was refused a string and released the object.
    if (fString) CFRelease(fString);
    NSObject::dealloc();
}

void NSMutableAttributedString::addAttribute(CFStringRef name, CFTypeRef value, CFRange range) {
    if (name == nullptr || value == nullptr) return;
    // Appending is what makes the new value override older ones where they overlap.
    fAttributes.push_back({static_cast<CFStringRef>(CFRetain(name)), CFRetain(value), range});
}

void NSMutableAttributedString::removeAttribute(CFStringRef name, CFRange range) {
    // Only whole entries inside the range are taken out; that is all callers need.
    auto inside = [&](const Attribute &a) {
        bool drop = CFEqual(a.name, name) && a.range.location >= range.location &&
                    a.range.location + a.range.length <= range.location + range.length;
        if (drop) {
            CFRelease(a.name);
            CFRelease(a.value);
        }
        return drop;
    };
    fAttributes.erase(std::remove_if(fAttributes.begin(), fAttributes.end(), inside), fAttributes.end());
}
