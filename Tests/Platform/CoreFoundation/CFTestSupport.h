// Small helpers for CoreFoundation tests: scoped ownership and temp folders.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Takes over one reference without retaining it, so it must be given an owned result. Copying is
// deleted because two holders would release the same reference.
template <class T>
struct CFHolder {
    T ref;
    explicit CFHolder(T r = nullptr) : ref(r) {}
    ~CFHolder() {
        if (ref) CFRelease(ref);
    }
    CFHolder(const CFHolder &) = delete;
    CFHolder &operator=(const CFHolder &) = delete;
    operator T() const { return ref; }
    T get() const { return ref; }
};

inline std::string MakeTempDir() {
    char tmpl[] = "/tmp/cantor-test-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    return dir ? dir : "";
}

struct TempDir {
    std::string path = MakeTempDir();
    ~TempDir() {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline CFStringRef Str(const char *s) { return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8); }
inline std::string Text(CFStringRef s) { return CFStringToStdString(s); }
