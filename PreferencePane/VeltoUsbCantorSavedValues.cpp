/*
 * Reads the shared settings dictionary once and sorts each known mixer key into one of three
 * outcomes: absent and skipped, readable as a 16-bit integer and handed to SetVolume, or bad and
 * described. Descriptions gather in one string during the loop, so several bad keys still give a
 * single report afterwards.
 */
#include "VeltoUsbCantorSavedValues.h"

#include <cstdio>
#include <string>

#include <AppKit/AppKitQt.h>

#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedFileAccess.h"

namespace {

struct SavedKey {
    const char *key;
    // Passed to SetVolume with the value read under this key, so a wrong pairing would store one
    // control's value as another's.
    SInt32 index;
};
const SavedKey kSavedKeys[] = {{"Input Gain", 0}, {"Output Volume", 1}, {"Monitor Mix", 2}};
const size_t kShownCharacters = 40;

// How the bad value looks, in a few words.
std::string Describe(CFTypeRef value) {
    if (CFGetTypeID(value) == CFStringGetTypeID()) {
        std::string text = AppKitQt::ToUTF8(static_cast<CFStringRef>(value));
        if (text.size() > kShownCharacters) text = text.substr(0, kShownCharacters) + "...";
        for (char &c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';  // the report stays one line
        return "the text \"" + text + "\"";
    }
    if (CFGetTypeID(value) == CFNumberGetTypeID()) {
        double number = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberDoubleType, &number);
        char text[48];
        // Seventeen significant digits tell any two doubles apart; 40000 still prints as plain
        // 40000.
        std::snprintf(text, sizeof text, "%.17g", number);
        return text;
    }
    return "a value that is not a number";
}

}  // namespace

void TakeGoodSavedValues(VeltoUsbCantorPreferences *preferences) {
    CFStringRef domain = CFStringCreateWithCString(nullptr, kPrefAppName, kCFStringEncodingMacRoman);
    if (domain == nullptr) return;
    CFMutableDictionaryRef saved = CFPreferences_CopySharedPrefsDictionary(domain);
    std::string bad;
    int badCount = 0;
    for (const SavedKey &k : kSavedKeys) {
        CFStringRef key = CFStringCreateWithCString(nullptr, k.key, kCFStringEncodingMacRoman);
        // The value is borrowed from the dictionary, so saved must stay unreleased until Describe
        // has finished with it. Without a dictionary every key counts as absent.
        CFTypeRef value = saved && key ? CFDictionaryGetValue(saved, key) : nullptr;
        if (key) CFRelease(key);
        if (value == nullptr) continue;  // a new file: the load writes the defaults
        SInt16 number = 0;
        // CFNumberGetValue returns false when the conversion loses information: -12 passes, while
        // 40000 (above 32767) and 2.5 fall through to the report.
        if (CFGetTypeID(value) == CFNumberGetTypeID() && CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt16Type, &number)) {
            preferences->SetVolume(nullptr, k.index, number);  // no device: stored only
            continue;
        }
        bad += std::string(bad.empty() ? "" : ", ") + "\"" + k.key + "\" holds " + Describe(value);
        // Only chooses between the singular and plural wording below.
        ++badCount;
    }
    if (!bad.empty()) {
        CFURLRef url = CFPreferences_CopySharedCFURLRef(domain);
        CFStringRef path = url ? CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle) : nullptr;
        std::fprintf(stderr, "CantorPane: the settings file %s holds %s (%s, not a 16-bit integer); %s, the other values are kept\n",
                     path ? AppKitQt::ToUTF8(path).c_str() : "of the mixer", badCount == 1 ? "a bad mixer value" : "bad mixer values",
                     bad.c_str(), badCount == 1 ? "the default stands in for it" : "the defaults stand in for them");
        if (path) CFRelease(path);
        if (url) CFRelease(url);
    }
    if (saved) CFRelease(saved);
    CFRelease(domain);
}
