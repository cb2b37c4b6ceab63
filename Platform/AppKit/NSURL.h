// Web and file addresses over CFURL.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSObject.h>

class NSURL : public NSObject {
public:
    // Autoreleased; null when the text is not an address.
    static NSURL *URLWithString(CFStringRef string);
    NSURL *initWithString(CFStringRef string);
    CFURLRef getCFURL() const { return fURL; }
    // Not owned.
    CFStringRef absoluteString() const;

protected:
    void dealloc() override;

private:
    CFURLRef fURL = nullptr;
};
