// Small helpers for CoreFoundation tests: scoped ownership and temp folders.
#pragma once
#include <CoreFoundation/CFHolder.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string MakeTempDir() {
    char tmpl[] = "/tmp/cantor-test-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    return dir ? dir : "";
}

struct TempDir {
    std::string path = MakeTempDir();
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failure through ec instead of throwing, since an
        // exception leaving a destructor would end the whole test run.
        std::filesystem::remove_all(path, ec);
    }
};

// Follows the Create rule: the caller owns one reference and must release it or give it to a
// CFHolder.
inline CFStringRef Str(const char *s) { return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8); }
inline std::string Text(CFStringRef s) { return CFStringToStdString(s); }
