// A stand-in helper tool for the client's tests; FAKE_TOOL_MODE picks what
// it does with the exchange (see MoreSecurityClientTest.cpp).
#include "HexText.h"
#include "RawDescriptorMessage.h"
#include <MoreSecurityInternal.h>
#include <MoreUNIX.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Plays the tool's side of one exchange over standard input and output. It reads the authorization
// block and then the request dictionary from descriptor 0, builds a response out of both, and
// writes that with its descriptor to descriptor 1. The mode decides where this sequence stops or
// whether a malformed message replaces the normal reply. Exit codes 40 to 43 mark a failure of the
// exchange itself, apart from any status carried in the mode text.
CFDictionaryRef ReadRequest(AuthorizationExternalForm &block) {
    if (MoreUNIXRead(0, &block, sizeof block, nullptr) != 0) _exit(40);
    CFDictionaryRef request = nullptr;
    if (CopyDictionaryFromDescriptor(0, &request) != 0) _exit(41);
    return request;
}

// The request, the block in hex and one passed descriptor reading "hello".
CFDictionaryRef Answer(CFDictionaryRef request, const AuthorizationExternalForm &block, int &passed) {
    CFMutableDictionaryRef response = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, request);
    const std::string hex = TestSupport::HexText(block.bytes);
    CFStringRef hexString = CFStringCreateWithCString(kCFAllocatorDefault, hex.c_str(), kCFStringEncodingUTF8);
    CFDictionarySetValue(response, CFSTR("Block"), hexString);
    CFRelease(hexString);
    int zero = 0;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &zero);
    CFDictionarySetValue(response, kMoreSecErrorNumberKey, number);
    CFRelease(number);
    int fds[2];
    if (pipe(fds) != 0 || write(fds[1], "hello", 5) != 5) _exit(42);
    close(fds[1]);
    passed = fds[0];
    CFNumberRef fd = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &passed);
    CFArrayRef list = CFArrayCreate(kCFAllocatorDefault, (const void **)&fd, 1, &kCFTypeArrayCallBacks);
    CFDictionarySetValue(response, kMoreSecFileDescriptorsKey, list);
    CFRelease(list);
    CFRelease(fd);
    return response;
}

}  // namespace

// Ends with _exit throughout: a stand-in that stops in the middle of things
// on purpose holds what it holds.
int main() {
    // A client that has gone away must show up as a failed write and exit code 43, not as death by
    // signal.
    signal(SIGPIPE, SIG_IGN);
    const char *modeText = getenv("FAKE_TOOL_MODE");
    std::string mode = modeText ? modeText : "echo";
    int status = 0;
    // "read-then-exit:3" splits into the mode "read-then-exit" and the status 3; without a colon
    // the status stays 0. The number is taken first because cutting the mode drops it.
    size_t colon = mode.find(':');
    if (colon != std::string::npos) {
        status = atoi(mode.c_str() + colon + 1);
        mode = mode.substr(0, colon);
    }
    if (mode == "exit-before-reading") _exit(status);

    AuthorizationExternalForm block;
    CFDictionaryRef request = ReadRequest(block);
    if (mode == "read-then-exit") _exit(status);
    // SIGKILL can't be caught, so the client sees a process that ended by signal, without an exit
    // status.
    if (mode == "signal") kill(getpid(), SIGKILL);

    int passed = -1;
    CFDictionaryRef response = Answer(request, block, passed);
    if (mode == "bad-descriptor") {
        // The same number is listed twice, so the dictionary announces two descriptors. The first
        // message is well formed and the second is not, which leaves the client holding one
        // received descriptor when it meets the error.
        int second = passed;
        CFNumberRef a = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &passed);
        CFNumberRef b = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &second);
        const void *values[] = {a, b};
        CFArrayRef list = CFArrayCreate(kCFAllocatorDefault, values, 2, &kCFTypeArrayCallBacks);
        CFMutableDictionaryRef twice = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, response);
        CFDictionarySetValue(twice, kMoreSecFileDescriptorsKey, list);
        WriteDictionaryToDescriptor(twice, 1);
        MoreUNIXWriteDescriptor(1, passed);
        // A second message whose data byte is wrong.
        SendRawDescriptorMessage(1, 'X', passed);
        _exit(0);
    }
    if (WriteDictionaryAndDescriptors(response, 1) != 0) _exit(43);
    // By now the whole answer has been sent, so the client has to weigh a complete response
    // against the exit status.
    if (mode == "answer-then-exit") _exit(status);
    _exit(0);
}
