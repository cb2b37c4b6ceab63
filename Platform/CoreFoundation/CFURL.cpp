/*
 * Builds URL objects from text or file-system paths and reads paths, schemes and components back
 * out of them. A file URL carries two forms side by side: percent-encoded text, and a decoded path
 * stripped of trailing slashes, with a flag recording whether it names a directory. A relative
 * file URL also retains its base, and ResolvedPath joins the chain of bases when a full path is
 * needed. Other URLs keep only their text, so the calls that need a path fail on them.
 */
#include "CFInternal.h"

#include <array>
#include <cstring>
#include <string_view>

// A URL keeps its text; file URLs also keep their decoded path.
struct __CFURL : cf::Object {
    __CFURL() : Object(cf::kTypeURL) {}
    ~__CFURL() override {
        if (base) CFRelease(base);
        if (string) CFRelease(string);
    }
    bool Equal(const Object *o) const override {
        auto *u = static_cast<const __CFURL *>(o);
        // Bases match when both are null, are the same object or compare equal. The null tests
        // keep CFEqual from being called with a missing base.
        return CFEqual(string, u->string) && (base == u->base || (base && u->base && CFEqual(base, u->base)));
    }
    // Leaves the base out: URLs with the same text and different bases share a code, which is
    // allowed, while equal URLs still hash alike.
    CFHashCode Hash() const override { return CFHash(string); }
    std::string Describe() const override { return cf::StringText(string); }

    // This and base are references the URL owns, retained or newly made when set and released by
    // the destructor.
    CFStringRef string = nullptr;
    CFURLRef base = nullptr;
    bool isFile = false;
    bool isDirectory = false;
    std::string path;  // decoded file-system path, for file URLs
};

namespace {

// The bytes a path keeps as they are: ASCII letters and digits whatever the
// locale (a byte of UTF-8 is never one) and a few marks.
constexpr auto kPlainInPath = [] {
    std::array<bool, 256> plain{};
    for (int c = '0'; c <= '9'; ++c) plain[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) plain[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) plain[c] = true;
    // The slash stays, so separators survive. The percent sign, ? and # are absent and get
    // escaped, so a file name containing them is not taken for an escape, a query or a fragment.
    for (const char *mark = "/-._~!$&'()*+,;=:@"; *mark != '\0'; ++mark) plain[static_cast<unsigned char>(*mark)] = true;
    return plain;
}();

// Works byte by byte, so a UTF-8 character becomes several escapes: a space gives %20 and U+00E9
// gives %C3%A9.
void AppendPercentEncodedPath(std::string &out, const std::string &path) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        if (kPlainInPath[c]) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}

// Fails on a percent sign without two hex digits after it, and out may then hold a partial result.
// The two arguments must be different strings, because out is cleared first.
bool PercentDecode(const std::string &in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) || !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
                return false;
            out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return true;
}

CFURLRef MakeFileURL(std::string path, bool isDirectory, CFURLRef base) {
    if (path.empty()) return nullptr;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const bool absolute = path[0] == '/';
    constexpr std::string_view kScheme = "file://";
    std::string text;
    text.reserve(kScheme.size() + path.size() + 1);  // enough unless bytes need escaping
    if (absolute) text.append(kScheme);
    AppendPercentEncodedPath(text, path);
    if (isDirectory && !(absolute && path.size() == 1)) text.push_back('/');
    auto *u = new __CFURL;
    u->isFile = true;
    u->isDirectory = isDirectory;
    // The path may be moved away only now, after the text and the absolute flag have been taken
    // from it.
    u->path = std::move(path);
    u->string = cf::MakeString(std::move(text));
    if (!absolute && base) u->base = static_cast<CFURLRef>(CFRetain(base));
    return u;
}

const __CFURL *U(CFURLRef url, const char *fn) {
    cf::RequireType(url, cf::kTypeURL, fn);
    return url;
}

// The absolute file-system path of a file URL, resolved against its base.
bool ResolvedPath(const __CFURL *u, bool resolveAgainstBase, std::string &out) {
    if (!u->isFile) return false;
    if (u->path[0] == '/' || !resolveAgainstBase || u->base == nullptr) {
        out = u->path;
        return true;
    }
    std::string basePath;
    // The base may itself be relative, so this recurses until it meets an absolute path or a URL
    // without a base. Base "/usr" and path "lib" give "/usr/lib"; base "/" counts as empty, so the
    // result is "/lib" and not "//lib".
    if (!ResolvedPath(U(u->base, "CFURL"), true, basePath)) return false;
    out = (basePath == "/" ? "" : basePath) + "/" + u->path;
    return true;
}

}  // namespace

namespace cf {
bool URLPath(CFURLRef url, std::string &path) { return ResolvedPath(U(url, "CFURL"), true, path); }
}  // namespace cf

extern "C" {

CFTypeID CFURLGetTypeID(void) { return cf::kTypeURL; }

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8 *buffer, CFIndex bufLen, Boolean isDirectory) {
    if (buffer == nullptr || bufLen <= 0) return nullptr;
    // A zero byte would end the path early in any C call that later receives it.
    if (std::memchr(buffer, '\0', static_cast<size_t>(bufLen)) != nullptr) return nullptr;
    return MakeFileURL(std::string(reinterpret_cast<const char *>(buffer), static_cast<size_t>(bufLen)), isDirectory, nullptr);
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle pathStyle, Boolean isDirectory) {
    if (filePath == nullptr || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
    return MakeFileURL(cf::StringText(filePath), isDirectory, nullptr);
}

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef URLString, CFURLRef baseURL) {
    if (URLString == nullptr) return nullptr;
    const std::string &text = cf::StringText(URLString);
    if (text.empty()) return nullptr;
    // Refuses controls, spaces, non-ASCII bytes and these marks: callers must have percent-encoded
    // them already.
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}')
            return nullptr;
    auto *u = new __CFURL;
    u->string = static_cast<CFStringRef>(CFRetain(URLString));
    if (text.rfind("file://", 0) == 0) {
        std::string rest = text.substr(7);
        if (rest.rfind("localhost", 0) == 0) rest = rest.substr(9);
        std::string decoded;
        if (rest.empty() || rest[0] != '/' || !PercentDecode(rest, decoded)) {
            // Releasing the half-built URL also gives back the string retained above, through the
            // destructor.
            CFRelease(u);
            return nullptr;
        }
        u->isFile = true;
        u->isDirectory = decoded.size() > 1 && decoded.back() == '/';
        while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
        u->path = decoded;
    } else if (text.find(':') == std::string::npos && baseURL && U(baseURL, "CFURLCreateWithString")->isFile) {
        // Text without a colon has no scheme, so against a file base it is a relative path: "sub/"
        // is stored as "sub" with the directory flag set. The base is retained, not copied.
        std::string decoded;
        if (!PercentDecode(text, decoded)) {
            CFRelease(u);
            return nullptr;
        }
        u->isFile = true;
        u->isDirectory = decoded.back() == '/';
        while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
        u->path = decoded;
        u->base = static_cast<CFURLRef>(CFRetain(baseURL));
    }
    return u;
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent, Boolean isDirectory) {
    std::string path;
    if (pathComponent == nullptr || !ResolvedPath(U(url, "CFURLCreateCopyAppendingPathComponent"), true, path)) return nullptr;
    // The path was resolved first, so the new URL stands alone and needs no base.
    return MakeFileURL((path == "/" ? "" : path) + "/" + cf::StringText(pathComponent), isDirectory, nullptr);
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef url) {
    std::string path;
    if (!ResolvedPath(U(url, "CFURLCreateCopyDeletingLastPathComponent"), true, path)) return nullptr;
    // "/usr/lib" has its last slash at 4 and gives "/usr"; "/usr" has it at 0 and gives the root,
    // so the root is its own parent.
    size_t slash = path.find_last_of('/');
    return MakeFileURL(slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash), true, nullptr);
}

// Returned without a retain: the string belongs to the URL, and the caller must not release it.
// The same goes for the base below.
CFStringRef CFURLGetString(CFURLRef anURL) { return U(anURL, "CFURLGetString")->string; }
CFURLRef CFURLGetBaseURL(CFURLRef anURL) { return U(anURL, "CFURLGetBaseURL")->base; }
Boolean CFURLHasDirectoryPath(CFURLRef anURL) { return U(anURL, "CFURLHasDirectoryPath")->isDirectory; }

CFStringRef CFURLCopyScheme(CFURLRef anURL) {
    const std::string &t = cf::StringText(U(anURL, "CFURLCopyScheme")->string);
    size_t colon = t.find(':');
    // A relative file URL has no scheme in its text, so the answer comes from its flag.
    if (colon == std::string::npos) return U(anURL, "CFURLCopyScheme")->isFile ? cf::MakeString("file") : nullptr;
    return cf::MakeString(t.substr(0, colon));
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
    auto *u = U(anURL, "CFURLCopyFileSystemPath");
    if (!u->isFile || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
    // Not resolved against the base: a relative URL gives its relative path, unlike cf::URLPath.
    return cf::MakeString(u->path);
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
    auto *u = U(url, "CFURLCopyLastPathComponent");
    if (!u->isFile) return nullptr;
    size_t slash = u->path.find_last_of('/');
    // For the root, the text after the last slash would be empty, so "/" is returned as its own
    // last component.
    return cf::MakeString(slash == std::string::npos ? u->path : u->path == "/" ? "/" : u->path.substr(slash + 1));
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8 *buffer, CFIndex maxBufLen) {
    const __CFURL *u = U(url, "CFURLGetFileSystemRepresentation");
    if (buffer == nullptr || !u->isFile) return false;
    // A path needing no base is copied out as it is kept.
    const bool own = u->path[0] == '/' || !resolveAgainstBase || u->base == nullptr;
    std::string resolved;
    if (!own && !ResolvedPath(u, true, resolved)) return false;
    const std::string &path = own ? u->path : resolved;
    // The terminator must fit as well, so "/tmp" needs 5 bytes. Nothing is written when the buffer
    // is too small.
    if (static_cast<CFIndex>(path.size()) + 1 > maxBufLen) return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

}  // extern "C"
