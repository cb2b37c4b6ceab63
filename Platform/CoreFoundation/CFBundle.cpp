// Bundles: Name.ext/Contents/{Info.plist,MacOS/,Resources/}, or a plain
// executable whose information list sits in its "__info_plist" ELF section.
#include "CFFileRead.h"
#include "CFInternal.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

// Owns one reference to info, which the getters lend out without retaining, so a caller that keeps
// the dictionary past the bundle's life must retain it. A null info is a normal state: the bundle
// has no usable information list.
struct __CFBundle : cf::Object {
    __CFBundle() : Object(cf::kTypeBundle) {}
    ~__CFBundle() override {
        if (info) CFRelease(info);
    }
    std::string bundlePath;      // the bundle folder, or the plain executable
    std::string executablePath;  // may be empty for a bundle without one
    bool isPlainExecutable = false;
    CFDictionaryRef info = nullptr;
};

namespace {

// Turns raw property list bytes into a dictionary the caller owns. Gives null for empty bytes, for
// bytes that do not parse and for a list whose top level is not a dictionary, so callers need only
// test for null.
CFDictionaryRef ParseInfo(const std::string &bytes) {
    if (bytes.empty()) return nullptr;
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()), static_cast<CFIndex>(bytes.size()));
    CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (plist && CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        CFRelease(plist);
        return nullptr;
    }
    return static_cast<CFDictionaryRef>(plist);
}

// The bytes of a named section of a 64-bit ELF file (without its terminating zeros).
bool ReadELFSection(const std::string &path, const char *name, std::string &out) {
    std::string file;
    if (!cf::ReadRegularFile(path, file, 512u << 20)) return false;
    // The size test comes first so that the header bytes can be read at all. The 64-bit class is
    // required because the Elf64 structures are used below.
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 || file[EI_CLASS] != ELFCLASS64) return false;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    // Entries are addressed as i * sizeof(Elf64_Shdr), so the file must use that same entry size.
    // An offset of 0 means there is no section table.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0 || eh.e_shstrndx >= eh.e_shnum) return false;
    if (eh.e_shoff + static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > file.size()) return false;
    // Copied out rather than cast, as the offset need not be aligned for Elf64_Shdr. With e_shoff
    // 1000 and 64-byte entries, section 3 is read at 1192.
    auto section = [&](unsigned i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
        return sh;
    };
    Elf64_Shdr strtab = section(eh.e_shstrndx);
    if (strtab.sh_offset + strtab.sh_size > file.size()) return false;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        if (sh.sh_name >= strtab.sh_size) continue;
        const char *secName = file.data() + strtab.sh_offset + sh.sh_name;
        // The comparison stops at the end of the string table, so a last name without a terminator
        // is not read past it.
        if (std::strncmp(secName, name, strtab.sh_size - sh.sh_name) != 0) continue;
        // SHT_NOBITS sections occupy no bytes in the file. The first section with the name
        // decides: if it is unusable, the search fails rather than going on.
        if (sh.sh_type == SHT_NOBITS || sh.sh_offset + sh.sh_size > file.size()) return false;
        out.assign(file.data() + sh.sh_offset, sh.sh_size);
        while (!out.empty() && out.back() == '\0') out.pop_back();
        return true;
    }
    return false;
}

bool IsDir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool Exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

CFURLRef PathURL(const std::string &p, bool dir) {
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(p.data()), static_cast<CFIndex>(p.size()), dir);
}

// Builds a bundle the caller owns, or gives null if the path is not a folder. A missing or
// unparsable Info.plist still yields a bundle, with null info and an empty executablePath.
__CFBundle *BundleForFolder(const std::string &folder) {
    if (!IsDir(folder)) return nullptr;
    auto *b = new __CFBundle;
    b->bundlePath = folder;
    std::string bytes;
    if (cf::ReadRegularFile(folder + "/Contents/Info.plist", bytes, 1u << 20)) b->info = ParseInfo(bytes);
    if (b->info) {
        auto exe = static_cast<CFStringRef>(CFDictionaryGetValue(b->info, CFSTR("CFBundleExecutable")));
        // A property list can hold other types under this key, so the type is checked before the
        // value is read as text.
        if (exe && CFGetTypeID(exe) == CFStringGetTypeID()) b->executablePath = folder + "/Contents/MacOS/" + cf::StringText(exe);
    }
    return b;
}

}  // namespace

extern "C" {

const CFStringRef kCFBundleIdentifierKey = CFSTR("CFBundleIdentifier");
const CFStringRef kCFBundleVersionKey = CFSTR("CFBundleVersion");
const CFStringRef kCFBundleNameKey = CFSTR("CFBundleName");
const CFStringRef kCFBundleExecutableKey = CFSTR("CFBundleExecutable");
const CFStringRef kCFBundleInfoDictionaryVersionKey = CFSTR("CFBundleInfoDictionaryVersion");

CFTypeID CFBundleGetTypeID(void) { return cf::kTypeBundle; }

// Works out the main bundle once per process; call_once makes concurrent first callers wait for
// the same object. If the link cannot be read, the result stays null for later calls too, as the
// block does not run again.
CFBundleRef CFBundleGetMainBundle(void) {
    static std::once_flag once;
    static __CFBundle *main = nullptr;
    std::call_once(once, [] {
        char buf[PATH_MAX];
        // readlink adds no terminator, so the string is built from the returned length.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return;
        std::string exe(buf, static_cast<size_t>(n));
        // .../Name.ext/Contents/MacOS/exe → the bundle folder.
        size_t macos = exe.rfind("/Contents/MacOS/");
        // 16 is the length of "/Contents/MacOS/", and the test demands that the program sit
        // directly in that folder. For /opt/Tool.app/Contents/MacOS/tool, macos is 13 and the
        // bundle is /opt/Tool.app, while a program in MacOS/sub/ is treated as a plain executable.
        if (macos != std::string::npos && exe.find('/', macos + 16) == std::string::npos) {
            main = BundleForFolder(exe.substr(0, macos));
            // The running file wins over the name given by CFBundleExecutable.
            if (main) main->executablePath = exe;
        }
        if (main == nullptr) {
            main = new __CFBundle;
            main->bundlePath = exe;
            main->executablePath = exe;
            main->isPlainExecutable = true;
            std::string bytes;
            if (ReadELFSection(exe, "__info_plist", bytes)) main->info = ParseInfo(bytes);
        }
        main->immortal = true;
    });
    return main;
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
    UInt8 path[PATH_MAX];
    if (bundleURL == nullptr || !CFURLGetFileSystemRepresentation(bundleURL, true, path, sizeof path)) return nullptr;
    return BundleForFolder(reinterpret_cast<char *>(path));
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
    cf::RequireType(bundle, cf::kTypeBundle, "CFBundleGetInfoDictionary");
    return bundle->info;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
    CFDictionaryRef info = CFBundleGetInfoDictionary(bundle);
    return info ? CFDictionaryGetValue(info, key) : nullptr;
}

// Accepts a null bundle, and gives null when the identifier is absent or not a string. The result
// is borrowed from the bundle.
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    if (bundle == nullptr) return nullptr;
    auto id = static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleIdentifierKey));
    return (id && CFGetTypeID(id) == CFStringGetTypeID()) ? id : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
    cf::RequireType(bundle, cf::kTypeBundle, "CFBundleCopyBundleURL");
    // For a plain executable the path is a file, so the URL must not be marked as a directory.
    return PathURL(bundle->bundlePath, !bundle->isPlainExecutable);
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
    cf::RequireType(bundle, cf::kTypeBundle, "CFBundleCopyExecutableURL");
    return bundle->executablePath.empty() ? nullptr : PathURL(bundle->executablePath, false);
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle) {
    cf::RequireType(bundle, cf::kTypeBundle, "CFBundleCopyResourcesDirectoryURL");
    if (bundle->isPlainExecutable) return nullptr;
    return PathURL(bundle->bundlePath + "/Contents/Resources", true);
}

CFURLRef CFBundleCopyAuxiliaryExecutableURL(CFBundleRef bundle, CFStringRef executableName) {
    cf::RequireType(bundle, cf::kTypeBundle, "CFBundleCopyAuxiliaryExecutableURL");
    if (bundle->isPlainExecutable || executableName == nullptr) return nullptr;
    const std::string &name = cf::StringText(executableName);
    // Only a bare file name passes, which keeps the looked-up path directly inside Contents/MacOS.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
    std::string p = bundle->bundlePath + "/Contents/MacOS/" + name;
    return Exists(p) ? PathURL(p, false) : nullptr;
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType, CFStringRef subDirName) {
    cf::RequireType(bundle, cf::kTypeBundle, "CFBundleCopyResourceURL");
    if (bundle->isPlainExecutable || resourceName == nullptr) return nullptr;
    std::string name = cf::StringText(resourceName);
    if (resourceType && CFStringGetLength(resourceType) > 0) name += "." + cf::StringText(resourceType);
    std::string base = bundle->bundlePath + "/Contents/Resources";
    if (subDirName && CFStringGetLength(subDirName) > 0) base += "/" + cf::StringText(subDirName);
    // The first existing candidate wins, so English.lproj is preferred to en.lproj, and both to
    // Base.lproj. The language folder sits below subDirName: Main, nib and UI give
    // Contents/Resources/UI/English.lproj/Main.nib.
    for (const char *lproj : {"", "/English.lproj", "/en.lproj", "/Base.lproj"}) {
        std::string p = base + lproj + "/" + name;
        if (Exists(p)) return PathURL(p, IsDir(p));
    }
    return nullptr;
}

// Reads the list without building a bundle: a folder is read through Contents/Info.plist, anything
// else as an ELF file. The caller owns the result.
CFDictionaryRef CFBundleCopyInfoDictionaryForURL(CFURLRef url) {
    UInt8 path[PATH_MAX];
    if (url == nullptr || !CFURLGetFileSystemRepresentation(url, true, path, sizeof path)) return nullptr;
    std::string p(reinterpret_cast<char *>(path)), bytes;
    if (IsDir(p)) return cf::ReadRegularFile(p + "/Contents/Info.plist", bytes, 1u << 20) ? ParseInfo(bytes) : nullptr;
    return ReadELFSection(p, "__info_plist", bytes) ? ParseInfo(bytes) : nullptr;
}

}  // extern "C"
