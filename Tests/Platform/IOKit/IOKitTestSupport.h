// Helpers for the IOKit client tests against a private emulator.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Client/PortNames.h"

namespace IOKitTest {

// Every object the iterator still yields (each with one reference).
inline std::vector<io_object_t> Drain(io_iterator_t iterator) {
    std::vector<io_object_t> objects;
    while (io_object_t object = IOIteratorNext(iterator)) objects.push_back(object);
    return objects;
}

inline void ReleaseAll(const std::vector<io_object_t> &objects) {
    for (io_object_t object : objects) IOObjectRelease(object);
}

inline std::vector<io_object_t> Matching(const char *className) {
    io_iterator_t iterator = IO_OBJECT_NULL;
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(className), &iterator) != KERN_SUCCESS) return {};
    auto objects = Drain(iterator);
    IOObjectRelease(iterator);
    return objects;
}

inline mach_port_urefs_t SendRefs(mach_port_t name) {
    mach_port_urefs_t refs = 0;
    if (mach_port_get_refs(mach_task_self(), name, MACH_PORT_RIGHT_SEND, &refs) != KERN_SUCCESS) return 0;
    return refs;
}

inline std::string ClassOf(io_object_t object) {
    io_name_t name = {};
    if (IOObjectGetClass(object, name) != KERN_SUCCESS) return {};
    return name;
}

inline std::string StringProperty(io_object_t object, const char *key) {
    CFStringRef cfKey = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef value = IORegistryEntryCreateCFProperty(object, cfKey, kCFAllocatorDefault, 0);
    CFRelease(cfKey);
    std::string text;
    if (value && CFGetTypeID(value) == CFStringGetTypeID()) text = CFStringToStdString(static_cast<CFStringRef>(value));
    if (value) CFRelease(value);
    return text;
}

// Counts of what a process holds, to show nothing is left behind.
inline std::size_t OpenDescriptors() {
    std::size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count - 1;  // the directory stream itself
}

inline std::vector<pid_t> ThreadIds() {
    std::vector<pid_t> ids;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
        closedir(dir);
    }
    return ids;
}

inline std::size_t Threads() {
    std::size_t count = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// Waits until the thread sits in a blocking receive, so a test can wake it
// for real instead of racing it.
inline bool BlockedInReceive(pid_t tid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream file(path);
        long number = -1;
        if (file >> number && number == SYS_recvfrom) return true;  // recv(); calls to the emulator use recvmsg
    }
    return false;
}

inline std::size_t Names() { return IOKitClient::PortNames::Shared().Count(); }

// Runs the current run loop until the condition holds (or a generous limit
// passes, so a fault fails the test instead of hanging it).
inline bool RunUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    return true;
}

}  // namespace IOKitTest
