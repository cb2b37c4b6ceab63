// Fuzz target: the response reader with its descriptor messages. The input
// is a frame; each byte after it becomes one message on the socket: data
// byte "D" unless the high bit is set (then the low seven bits), carrying a
// descriptor when the low bit is set and none otherwise.
#include "RawDescriptorMessage.h"
#include <MoreSecurityInternal.h>

#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    signal(SIGPIPE, SIG_IGN);
    static int null = open("/dev/null", O_RDONLY);
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return 0;
    size_t frame = size;
    if (size >= 4) {
        int32_t length;
        memcpy(&length, data, 4);
        if (length >= 0 && (size_t)length <= size - 4) frame = 4 + (size_t)length;
    }
    std::thread writer([&] {
        size_t offset = 0;
        while (offset < frame) {
            ssize_t done = write(sockets[1], data + offset, frame - offset);
            if (done <= 0) break;
            offset += (size_t)done;
        }
        for (size_t i = frame; i < size; ++i) SendRawDescriptorMessage(sockets[1], (data[i] & 0x80) ? (char)(data[i] & 0x7F) : 'D', (data[i] & 1) ? null : -1);
        shutdown(sockets[1], SHUT_WR);
    });
    CFDictionaryRef response = nullptr;
    if (CopyDictionaryTranslatingDescriptors(sockets[0], &response) == 0) {
        MoreSecCloseDescriptorArray((CFArrayRef)CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
        CFRelease(response);
    }
    close(sockets[0]);
    writer.join();
    close(sockets[1]);
    return 0;
}
