/*
 * Wraps a CFBundle with lookup of resources and localized texts by language, and loads the
 * bundle's executable with dlopen. The language list built from the environment becomes an ordered
 * list of folders; pathForResource takes the first match in it, while Table merges the tables of
 * all those folders. Merged tables and the strings made from them are cached in the object, so a
 * text handed out stays valid until dealloc. The class lookup depends on load: principalClass
 * gives null until that has succeeded.
 */
#include "NSBundle.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <CoreFoundation/CFFileRead.h>

#include <cstdlib>

#include "AppKitQt.h"

namespace {

// A strings table larger than this is not one a pane ships.
constexpr size_t kMaxStringsBytes = 1024 * 1024;

bool IsFile(const std::string &path) {
    // stat follows symbolic links, so a link to a regular file counts as one.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A resource is a file or a folder (an RTFD document, a nested bundle).
bool IsResource(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

void AddLanguage(std::vector<std::string> &list, const std::string &name) {
    // The C and POSIX locales name no language. The empty name comes from an empty part of
    // LANGUAGE, as in "de::fr".
    if (name.empty() || name == "C" || name == "POSIX") return;
    for (const auto &n : list)
        if (n == name) return;
    list.push_back(name);
}

// "de_DE.UTF-8@euro" gives "de_DE" and "de".
void AddLocale(std::vector<std::string> &list, std::string locale) {
    // Whatever follows the first "." or "@" is cut before the check for "C", so "C.UTF-8" adds
    // nothing. A plain "de" is offered twice and kept once.
    locale = locale.substr(0, locale.find_first_of(".@"));
    AddLanguage(list, locale);
    AddLanguage(list, locale.substr(0, locale.find('_')));
}

}  // namespace

std::vector<std::string> NSBundle::PreferredLocalizations() {
    std::vector<std::string> list;
    const char *language = std::getenv("LANGUAGE");
    if (language && *language) {
        std::string all = language;
        size_t start = 0;
        // The test is <= so that a trailing colon ends with one empty part, which AddLanguage
        // drops.
        while (start <= all.size()) {
            size_t end = all.find(':', start);
            AddLocale(list, all.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    // LANGUAGE, when set, is the whole list of the user's languages.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(name);
        // The first of these variables that is not empty decides, even when it adds nothing: with
        // LC_ALL=C and LANG=de_DE the loop stops at LC_ALL and only the English names remain. They
        // are also read when LANGUAGE gave no usable name.
        if (list.empty() && value && *value) {
            AddLocale(list, value);
            break;
        }
    }
    AddLanguage(list, "en");
    AddLanguage(list, "English");
    return list;
}

// Consumes the object on failure: it releases itself and returns null, so callers must go on with
// the result and not with the pointer they called it on.
NSBundle *NSBundle::initWithPath(CFStringRef path) {
    if (path == nullptr) {
        release();
        return nullptr;
    }
    std::string p = AppKitQt::ToUTF8(path);
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(p.data()),
                                                           static_cast<CFIndex>(p.size()), true);
    fBundle = url ? CFBundleCreate(nullptr, url) : nullptr;
    if (url) CFRelease(url);
    if (fBundle == nullptr) {
        release();
        return nullptr;
    }
    fPath = static_cast<CFStringRef>(CFRetain(path));
    return this;
}

NSBundle *NSBundle::bundleWithPath(CFStringRef path) {
    NSBundle *bundle = NSAlloc<NSBundle>()->initWithPath(path);
    return bundle ? static_cast<NSBundle *>(bundle->autorelease()) : nullptr;
}

NSBundle *NSBundle::mainBundle() {
    // Made once and never released here. CFBundleGetMainBundle gives a reference the caller does
    // not own, hence the CFRetain to match the release in dealloc.
    static NSBundle *main = [] {
        auto *b = NSAlloc<NSBundle>();
        b->fBundle = static_cast<CFBundleRef>(const_cast<void *>(CFRetain(CFBundleGetMainBundle())));
        CFURLRef url = CFBundleCopyBundleURL(b->fBundle);
        b->fPath = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
        CFRelease(url);
        return b;
    }();
    return main;
}

CFDictionaryRef NSBundle::infoDictionary() const { return CFBundleGetInfoDictionary(fBundle); }

CFTypeRef NSBundle::objectForInfoDictionaryKey(CFStringRef key) const { return CFBundleGetValueForInfoDictionaryKey(fBundle, key); }

CFStringRef NSBundle::bundleIdentifier() const { return CFBundleGetIdentifier(fBundle); }

CFStringRef NSBundle::executablePath() const {
    CFURLRef url = CFBundleCopyExecutableURL(fBundle);
    if (url == nullptr) return nullptr;
    CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    CFRelease(url);
    return path ? static_cast<CFStringRef>(CFAutorelease(path)) : nullptr;
}

// Existing language folders come first and Resources itself last. With LANG=de_DE.UTF-8 alone the
// order tried is de_DE, de, en, English. Resources is added without a check, so the list is never
// empty.
std::vector<std::string> NSBundle::ResourceFolders() const {
    std::string resources = AppKitQt::ToUTF8(fPath) + "/Contents/Resources";
    std::vector<std::string> folders;
    for (const auto &language : PreferredLocalizations()) {
        std::string folder = resources + "/" + language + ".lproj";
        if (IsDirectory(folder)) folders.push_back(folder);
    }
    folders.push_back(resources);
    return folders;
}

CFStringRef NSBundle::pathForResource(CFStringRef name, CFStringRef type) const {
    if (name == nullptr) return nullptr;
    std::string file = AppKitQt::ToUTF8(name);
    std::string extension = AppKitQt::ToUTF8(type);
    if (!extension.empty()) file += "." + extension;
    // Tested after the extension is joined on, so a slash in either argument is refused and the
    // lookup stays directly inside the resource folders.
    if (file.find('/') != std::string::npos) return nullptr;  // a name, not a path
    for (const auto &folder : ResourceFolders()) {
        std::string path = folder + "/" + file;
        if (IsResource(path)) return static_cast<CFStringRef>(CFAutorelease(AppKitQt::CreateCFString(path)));
    }
    return nullptr;
}

// The table in every language is read at its first use and kept: the texts
// stay while the bundle lives, even when its files go (an uninstaller's own
// bundle is removed while its window is open).
const std::map<std::string, std::string> &NSBundle::Table(const std::string &table) {
    // A table found in no folder is cached as an empty map, so its files are not searched for
    // again. The returned reference stays valid when other tables are added, because std::map does
    // not move its elements.
    auto it = fTables.find(table);
    if (it != fTables.end()) return it->second;
    std::map<std::string, std::string> merged;
    for (const auto &folder : ResourceFolders()) {
        std::map<std::string, std::string> entries;
        std::string bytes;
        if (cf::ReadRegularFile(folder + "/" + table + ".strings", bytes, kMaxStringsBytes) && NSParseStringsTable(bytes, &entries))
            merged.insert(entries.begin(), entries.end());  // a more preferred language's entry stays
    }
    return fTables[table] = std::move(merged);
}

CFStringRef NSBundle::localizedStringForKey(CFStringRef key, CFStringRef value, CFStringRef table) {
    if (key == nullptr) return value;
    std::string k = AppKitQt::ToUTF8(key);
    std::string t = table ? AppKitQt::ToUTF8(table) : "Localizable";
    // The table name becomes part of a file path, so one with a slash is replaced by the default
    // table.
    if (t.find('/') != std::string::npos) t = "Localizable";
    const auto &entries = Table(t);
    auto found = entries.find(k);
    // Without an entry the caller gets back its own value or key, which this bundle does not
    // retain.
    if (found == entries.end()) return (value && CFStringGetLength(value) > 0) ? value : key;
    // The zero byte keeps the pairs apart: table "a" with key "bc" and table "ab" with key "c"
    // would otherwise share one cache entry.
    std::string cacheKey = t + '\0' + k;
    auto cached = fLocalized.find(cacheKey);
    if (cached != fLocalized.end()) return cached->second;
    CFStringRef text = AppKitQt::CreateCFString(found->second);
    if (text == nullptr) return key;
    fLocalized[cacheKey] = text;
    return text;
}

// Calls after a success return at once, while a failed load is tried again by the next call.
bool NSBundle::load() {
    if (fHandle) return true;
    CFStringRef path = executablePath();
    if (path == nullptr) {
        fLoadError = "its Info.plist names no executable (CFBundleExecutable)";
        return false;
    }
    std::string exe = AppKitQt::ToUTF8(path);
    std::string name = AppKitQt::ToUTF8(static_cast<CFStringRef>(objectForInfoDictionaryKey(kCFBundleExecutableKey)));
    // The name must be a single path component. This is checked before the file is looked at or
    // opened.
    if (name.find('/') != std::string::npos || name == ".." || name == ".") {
        fLoadError = "its executable name \"" + name + "\" is not a plain file name";
        return false;
    }
    if (!IsFile(exe)) {
        fLoadError = "the executable Contents/MacOS/" + name + " is missing";
        return false;
    }
    // RTLD_NOW makes an unresolved symbol fail here, with a reason, instead of at its first use;
    // RTLD_LOCAL keeps the bundle's symbols from serving libraries loaded later. Static
    // initializers run inside this call, so classes declared with NS_REGISTER_CLASS are registered
    // when it returns.
    fHandle = dlopen(exe.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (fHandle == nullptr) {
        const char *why = dlerror();
        fLoadError = std::string("the executable cannot be loaded: ") + (why ? why : "unknown reason");
        // loadError() promises a single line, and dlerror's text may hold several.
        for (char &c : fLoadError)
            if (c == '\n') c = ' ';
        return false;
    }
    return true;
}

NSClass NSBundle::principalClass() {
    if (!isLoaded()) return nullptr;
    auto name = static_cast<CFStringRef>(objectForInfoDictionaryKey(CFSTR("NSPrincipalClass")));
    // A property list value can be of any type, so it is checked before it is used as a string.
    // The name is then looked up among all registered classes, not just this bundle's.
    if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) return nullptr;
    return NSClassFromString(name);
}

void NSBundle::dealloc() {
    // Ends the life of every text localizedStringForKey made. The null checks below are needed
    // because a failed initWithPath also ends here.
    for (auto &[key, text] : fLocalized) CFRelease(text);
    // The executable stays loaded: objects of its classes may outlive the bundle object.
    if (fPath) CFRelease(fPath);
    if (fBundle) CFRelease(fBundle);
    NSObject::dealloc();
}
