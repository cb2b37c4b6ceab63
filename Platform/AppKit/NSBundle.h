// Bundles: a folder laid out as Name.ext/Contents/{Info.plist, MacOS/, Resources/}.
//
// Resources are looked up in Contents/Resources/<lang>.lproj for each of the
// user's languages (the list in LANGUAGE, else the first of LC_ALL,
// LC_MESSAGES, LANG: "de_DE.UTF-8" gives "de_DE", then "de"), then in English ("en", "English"), then in
// Contents/Resources itself. Localized strings come from
// <lang>.lproj/<table>.strings in the same order, key by key, so a table
// that lacks a key falls back to English for that key. A table is read, in
// every language, at its first use and kept while the bundle lives.
#pragma once
#include <AppKit/NSObjCRuntime.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSObject.h>

#include <map>
#include <string>
#include <vector>

class NSBundle : public NSObject {
public:
    // Autoreleased; null when nothing is at the path.
    static NSBundle *bundleWithPath(CFStringRef path);
    NSBundle *initWithPath(CFStringRef path);
    static NSBundle *mainBundle();

    CFBundleRef getCFBundle() const { return fBundle; }
    CFStringRef bundlePath() const { return fPath; }                 // not owned
    CFDictionaryRef infoDictionary() const;                         // not owned; null without Info.plist
    CFTypeRef objectForInfoDictionaryKey(CFStringRef key) const;    // not owned
    CFStringRef bundleIdentifier() const;                           // not owned
    // The executable's path, autoreleased; null when the bundle names none.
    CFStringRef executablePath() const;

    // The path of a resource (a file or a folder), autoreleased; null when
    // there is none.
    CFStringRef pathForResource(CFStringRef name, CFStringRef type) const;
    // The text for the key in the table ("Localizable" when null); when the
    // key is missing, the value when it is not empty, else the key. Not
    // owned by the caller: valid while the bundle lives.
    CFStringRef localizedStringForKey(CFStringRef key, CFStringRef value, CFStringRef table);

    // Loads the executable as a plug-in (once). False with a one-line
    // reason in loadError() when it is missing or cannot be loaded.
    bool load();
    bool isLoaded() const { return fHandle != nullptr; }
    const std::string &loadError() const { return fLoadError; }
    // The class named by "NSPrincipalClass", once loaded; null otherwise.
    NSClass principalClass();

    // The user's languages, most preferred first, then the English names.
    static std::vector<std::string> PreferredLocalizations();

protected:
    void dealloc() override;

private:
    std::vector<std::string> ResourceFolders() const;
    const std::map<std::string, std::string> &Table(const std::string &table);

    CFBundleRef fBundle = nullptr;
    CFStringRef fPath = nullptr;
    void *fHandle = nullptr;
    std::string fLoadError;
    // table name -> its entries, each from the most preferred language that has it
    std::map<std::string, std::map<std::string, std::string>> fTables;
    std::map<std::string, CFStringRef> fLocalized;  // owned, handed out by localizedStringForKey
};

// Parses a strings table ("key" = "value"; entries, comments, escapes;
// UTF-8, or UTF-16 with a byte-order mark). False (and no entries) when the
// text is not a well-formed table.
bool NSParseStringsTable(const std::string &bytes, std::map<std::string, std::string> *entries);
