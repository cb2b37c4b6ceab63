// Test helpers shared by the helper-tool kit's tests.
#pragma once
#include <CoreFoundation/CFHolder.h>
#include <CoreFoundation/CoreFoundation.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "TestFiles.h"

namespace KitTest {

// A private folder under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        // Has to be a writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/cantor-kit-XXXXXX";
        const char *made = mkdtemp(pattern);
        // A failed mkdtemp leaves the path empty, and the destructor then removes nothing.
        fPath = made ? made : "";
    }
    ~TempDir() {
        // The overload taking an error code reports failures without throwing, which matters
        // inside a destructor.
        std::error_code ignored;
        if (!fPath.empty()) std::filesystem::remove_all(fPath, ignored);
    }
    const std::string &path() const { return fPath; }
    std::string operator/(const std::string &leaf) const { return fPath + "/" + leaf; }

private:
    std::string fPath;
};

// The caller owns the result. Conversion goes through a C string, so text after an embedded NUL is
// lost.
inline CFStringRef Str(const std::string &text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

// The type callbacks make the dictionary retain its keys and values, which lets the setters below
// release theirs at once.
inline CFMutableDictionaryRef NewDict() {
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

inline void SetString(CFMutableDictionaryRef dict, CFStringRef key, const std::string &value) {
    CFStringRef string = Str(value);
    CFDictionarySetValue(dict, key, string);
    CFRelease(string);
}

inline void SetInt(CFMutableDictionaryRef dict, CFStringRef key, long long value) {
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberLongLongType, &value);
    CFDictionarySetValue(dict, key, number);
    CFRelease(number);
}

// A missing key and a value that isn't a string both give an empty string.
inline std::string StringFor(CFDictionaryRef dict, CFStringRef key) {
    CFTypeRef value = CFDictionaryGetValue(dict, key);
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::string();
    return CFStringToStdString((CFStringRef)value);
}

inline CFArrayRef IntArray(const std::vector<int> &values) {
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (int value : values) {
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value);
        CFArrayAppendValue(array, number);
        CFRelease(number);
    }
    return array;
}

// Anything but an array gives an empty vector. The elements are not checked and must be numbers.
inline std::vector<int> IntsOf(CFTypeRef array) {
    std::vector<int> out;
    if (!array || CFGetTypeID(array) != CFArrayGetTypeID()) return out;
    for (CFIndex i = 0; i < CFArrayGetCount((CFArrayRef)array); ++i) {
        int value = -1;
        CFNumberGetValue((CFNumberRef)CFArrayGetValueAtIndex((CFArrayRef)array, i), kCFNumberIntType, &value);
        out.push_back(value);
    }
    return out;
}

// Number of open descriptors of this process.
inline int OpenDescriptorCount() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (struct dirent *entry = readdir(dir)) {
        // Descriptors appear as plain numbers, so this skips just the "." and ".." entries.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

inline std::pair<int, int> SocketPair() {
    // Both stay -1 if socketpair fails.
    int fds[2] = {-1, -1};
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    return {fds[0], fds[1]};
}

inline void IgnoreSIGPIPE() { signal(SIGPIPE, SIG_IGN); }

using TestSupport::ReadFile;

inline void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return;
    if (write(fd, content.data(), content.size()) < 0) {
    }
    close(fd);
    // The mode given to open is cut by the umask and ignored for an existing file. With umask 022,
    // 0666 would come out as 0644; this sets it exactly.
    chmod(path.c_str(), mode);
}

}  // namespace KitTest
