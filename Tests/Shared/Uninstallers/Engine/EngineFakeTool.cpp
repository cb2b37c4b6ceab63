// A stand-in for UninstallerHelper in the engine's tests. It reads the
// request and answers at once (no privileges):
//   FAKE_TOOL_RECORD  file that receives the request, one "key=value" a line
//   FAKE_TOOL_RESULT  the command result to answer (default 0)
//   FAKE_TOOL_LOG     the root log to answer (default "root log\n"); "-" none
//   FAKE_TOOL_EXIT    exit with this status instead of answering ("kill": die)
//   FAKE_TOOL_REMOVE  a folder to remove first, as a root part that hands
//                     over to the package manager removes the uninstaller
#include <MoreSecurity.h>
#include <MoreSecurityInternal.h>
#include <MoreUNIX.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

void Record(CFDictionaryRef request) {
    const char *path = getenv("FAKE_TOOL_RECORD");
    FILE *file = path ? fopen(path, "w") : nullptr;
    if (file == nullptr) return;
    CFIndex count = CFDictionaryGetCount(request);
    std::vector<const void *> keys(count), values(count);
    CFDictionaryGetKeysAndValues(request, keys.data(), values.data());
    for (CFIndex i = 0; i < count; i++) {
        std::string value = CFGetTypeID(values[i]) == CFStringGetTypeID() ? CFStringToStdString((CFStringRef)values[i]) : "(not a string)";
        fprintf(file, "%s=%s\n", CFStringToStdString((CFStringRef)keys[i]).c_str(), value.c_str());
    }
    fclose(file);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    AuthorizationExternalForm block;
    if (MoreUNIXRead(0, &block, sizeof block, nullptr) != 0) _exit(40);
    CFDictionaryRef request = nullptr;
    if (CopyDictionaryFromDescriptor(0, &request) != 0) _exit(41);
    Record(request);
    if (const char *remove = getenv("FAKE_TOOL_REMOVE")) {
        std::error_code ignored;
        std::filesystem::remove_all(remove, ignored);
    }
    if (const char *exitStatus = getenv("FAKE_TOOL_EXIT")) {
        if (strcmp(exitStatus, "kill") == 0) kill(getpid(), SIGKILL);
        _exit(atoi(exitStatus));
    }

    CFMutableDictionaryRef response =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    const char *logText = getenv("FAKE_TOOL_LOG");
    if (logText == nullptr) logText = "root log\n";
    if (strcmp(logText, "-") != 0) {
        CFStringRef log = CFStringCreateWithCString(kCFAllocatorDefault, logText, kCFStringEncodingUTF8);
        CFDictionarySetValue(response, CFSTR("VEUninstallLog"), log);
        CFRelease(log);
    }
    const char *resultText = getenv("FAKE_TOOL_RESULT");
    int result = resultText ? atoi(resultText) : 0;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &result);
    CFDictionarySetValue(response, kMoreSecErrorNumberKey, number);
    CFRelease(number);
    if (WriteDictionaryAndDescriptors(response, 1) != 0) _exit(43);
    _exit(0);
}
