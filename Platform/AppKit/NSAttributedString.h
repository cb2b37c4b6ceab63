// Strings with attributes over character ranges. Attribute values are CF
// objects (numbers, strings, URLs).
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSObject.h>

#include <vector>

extern const CFStringRef NSUnderlineStyleAttributeName;  // a number; 1: single underline
extern const CFStringRef NSLinkAttributeName;            // a string or URL
extern const CFStringRef NSFontAttributeName;
enum { NSUnderlineStyleNone = 0, NSUnderlineStyleSingle = 1 };

class NSAttributedString : public NSObject {
public:
    NSAttributedString *initWithString(CFStringRef string);
    // Every attribute of the dictionary applies to the whole string, in the
    // dictionary's order.
    NSAttributedString *initWithString(CFStringRef string, CFDictionaryRef attributes);
    CFStringRef string() const { return fString; }  // not owned
    CFIndex length() const;
    // The attributes at the index, in the order they were given; the caller
    // owns the dictionary. effectiveRange (optional) gets the run's range.
    CFDictionaryRef copyAttributesAtIndex(CFIndex index, CFRange *effectiveRange) const;
    // Not owned; null when the attribute is not set there.
    CFTypeRef attributeAtIndex(CFStringRef name, CFIndex index) const;
    // The attribute names at the index, in the order they were given.
    std::vector<CFStringRef> attributeNamesAtIndex(CFIndex index) const;

protected:
    struct Attribute {
        CFStringRef name;
        CFTypeRef value;
        CFRange range;
    };
    void dealloc() override;
    std::vector<Attribute> fAttributes;  // later entries override earlier ones
    CFStringRef fString = nullptr;
};

class NSMutableAttributedString : public NSAttributedString {
public:
    void addAttribute(CFStringRef name, CFTypeRef value, CFRange range);
    void removeAttribute(CFStringRef name, CFRange range);
};
