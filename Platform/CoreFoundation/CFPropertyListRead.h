// Private to our CoreFoundation: the property-list readers, the XML writer and
// what they share.
//
// Property-list files may come from any account (the shared settings file,
// the helper tool's requests), so both readers are written for hostile input:
// nesting beyond what the writer produces counts as damage, no step recurses
// deeper than that, and time and memory stay proportional to the input's size.
#pragma once
#include "CFInternal.h"

#include <cstddef>
#include <cstdint>

namespace cf::plist {

// The writer refuses objects nested deeper than this (the root is at depth 0);
// the readers take deeper nesting for damage.
constexpr unsigned kMaxDepth = 512;

// Each answers the property list, or none when the bytes are not a property
// list both readers agree on (damaged, too deep, of a type we do not carry).
CFPropertyListRef ReadBinary(const uint8_t *bytes, size_t length, CFOptionFlags mutability);
CFPropertyListRef ReadXML(const uint8_t *bytes, size_t length, CFOptionFlags mutability);

// The XML form of a property list, or none when it holds what the reader
// could not take back as it is (another type, a string with U+0000, a date
// beyond a four-digit year, nesting beyond kMaxDepth).
CFDataRef WriteXML(CFPropertyListRef propertyList);
bool CanWriteXML(CFPropertyListRef propertyList);

// Objects as the mutability option asks for them. Dictionary keys are
// immutable in every mode, and the readers refuse a key holding U+0000 (the
// writer could not write it back).
struct Maker {
    explicit Maker(CFOptionFlags mutability)
        : mutableContainers(mutability != kCFPropertyListImmutable), mutableLeaves(mutability == kCFPropertyListMutableContainersAndLeaves) {}
    bool mutableContainers, mutableLeaves;

    CFStringRef String(std::string utf8, bool isMutable) const;  // none unless valid UTF-8
    CFDataRef Data(const uint8_t *bytes, size_t length, bool isMutable) const;
    CFMutableArrayRef Array() const;
    CFMutableDictionaryRef Dictionary() const;
    // Called once the container is filled.
    void Seal(CFTypeRef container) const { MutObj(container)->isMutable = mutableContainers; }
};

}  // namespace cf::plist
