// A client of the helper tool for tests, runnable as any account:
//   HelperToolClient TOOL [--block random|HEX64] [--padding N] [KEY=VALUE...]
// It sends one request and prints "status=N", "result=N" and "log=..." lines.
// --padding adds an array of N empty dictionaries under "Padding" (a
// request far larger in memory than on the wire).
// With --block it speaks the exchange itself with that authorization block
// instead of its own reference's (a forged or replayed block).
#include <grp.h>
#include <MoreSecurityInternal.h>
#include <MoreUNIX.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Sends one request to the helper tool and prints the answer in lines a test can parse. Without a
// block, main creates its own authorization reference and leaves the exchange to
// MoreSecExecuteRequestInHelperTool. With one, ParseBlock fills the block and RawExchange starts
// the tool on a socket pair, writes the block and then the request, and reads the response. The
// printed status tells how the exchange went, while the result is the command's own answer inside
// the response.
bool ParseBlock(const char *text, AuthorizationExternalForm &block) {
    if (strcmp(text, "random") == 0) return getrandom(block.bytes, sizeof block.bytes, 0) == (ssize_t)sizeof block.bytes;
    if (strlen(text) != 64) return false;
    for (int i = 0; i < 32; ++i) {
        unsigned value;
        // Reads at most two digits at a time: for text starting "0a1b", i = 1 reads "1b" and
        // stores 27.
        if (sscanf(text + 2 * i, "%2x", &value) != 1) return false;
        block.bytes[i] = (char)value;
    }
    return true;
}

// toolAccount >= 0 runs the tool as that account while this process, the
// request channel's peer, keeps its own.
OSStatus RawExchange(const char *tool, const AuthorizationExternalForm &block, CFDictionaryRef request, CFDictionaryRef *response,
                     long toolAccount) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return errno;
    pid_t child = fork();
    if (child == 0) {
        dup2(sockets[0], 0);
        dup2(sockets[0], 1);
        close(sockets[0]);
        close(sockets[1]);
        // Groups and group ID go before the user ID, because after setuid has given up root the
        // other two calls would fail.
        if (toolAccount >= 0 && (setgroups(0, nullptr) != 0 || setgid((gid_t)toolAccount) != 0 || setuid((uid_t)toolAccount) != 0)) _exit(4);
        execl(tool, tool, (char *)nullptr);
        _exit(4);
    }
    // With this copy open, the parent would not see the end of the channel when the tool exits
    // without answering.
    close(sockets[0]);
    OSStatus err = MoreUNIXWrite(sockets[1], &block, sizeof block, nullptr);
    if (err == 0) err = WriteDictionaryToDescriptor(request, sockets[1]);
    // Ends the request for the tool while the other direction stays open for the response.
    if (err == 0) shutdown(sockets[1], SHUT_WR);
    if (err == 0) err = CopyDictionaryTranslatingDescriptors(sockets[1], response);
    close(sockets[1]);
    int status = 0;
    waitpid(child, &status, 0);
    // EPIPE means the tool closed the channel before taking the whole request, so its exit status
    // tells more than the write error does. Other errors are kept as they are.
    if (err == 0 || err == EPIPE) {
        if (!WIFEXITED(status)) err = kMoreSecToolFailedErr;
        else if (WEXITSTATUS(status) != 0) err = MoreSecHelperToolResultToError(WEXITSTATUS(status));
        else if (!*response) err = kMoreSecToolFailedErr;
    }
    return err;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 2) {
        fprintf(stderr, "usage: HelperToolClient TOOL [--block random|HEX64 [--run-tool-as UID]] [KEY=VALUE...]\n");
        return 64;
    }
    MoreUNIXIgnoreSIGPIPE();
    const char *tool = argv[1];
    bool raw = false;
    long toolAccount = -1;
    AuthorizationExternalForm block = {};
    CFMutableDictionaryRef request =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
            raw = ParseBlock(argv[++i], block);
            if (!raw) return 64;
            continue;
        }
        if (strcmp(argv[i], "--padding") == 0 && i + 1 < argc) {
            long count = strtol(argv[++i], nullptr, 10);
            CFMutableArrayRef padding = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
            for (long n = 0; n < count; ++n) {
                CFDictionaryRef empty = CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
                CFArrayAppendValue(padding, empty);
                CFRelease(empty);
            }
            CFDictionarySetValue(request, CFSTR("Padding"), padding);
            CFRelease(padding);
            continue;
        }
        if (strcmp(argv[i], "--run-tool-as") == 0 && i + 1 < argc) {
            toolAccount = strtol(argv[++i], nullptr, 10);
            continue;
        }
        const char *equals = strchr(argv[i], '=');
        if (!equals) return 64;
        CFStringRef key = CFStringCreateWithBytes(kCFAllocatorDefault, (const UInt8 *)argv[i], equals - argv[i], kCFStringEncodingUTF8, false);
        CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, equals + 1, kCFStringEncodingUTF8);
        CFDictionarySetValue(request, key, value);
        CFRelease(key);
        CFRelease(value);
    }
    CFDictionaryRef response = nullptr;
    OSStatus status;
    if (raw) {
        status = RawExchange(tool, block, request, &response, toolAccount);
    } else {
        AuthorizationRef auth = nullptr;
        status = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth);
        if (status == 0) {
            CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8 *)tool, (CFIndex)strlen(tool), false);
            status = MoreSecExecuteRequestInHelperTool(url, auth, request, &response);
            CFRelease(url);
            AuthorizationFree(auth, kAuthorizationFlagDestroyRights);
        }
    }
    printf("\nstatus=%d\n", (int)status);
    if (response) {
        printf("result=%d\n", (int)MoreSecGetErrorFromResponse(response));
        CFTypeRef log = CFDictionaryGetValue(response, CFSTR("VEUninstallLog"));
        if (log && CFGetTypeID(log) == CFStringGetTypeID()) printf("log=%s\n", CFStringToStdString((CFStringRef)log).c_str());
        MoreSecCloseDescriptorArray((CFArrayRef)CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
        CFRelease(response);
    }
    CFRelease(request);
    return 0;
}
