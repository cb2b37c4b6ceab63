// Fuzz target: the request frame reader, fed through a socket as the tool
// reads it (before any authorization check, so from anyone).
#include <MoreSecurityInternal.h>

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    signal(SIGPIPE, SIG_IGN);
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return 0;
    std::thread writer([&] {
        size_t offset = 0;
        while (offset < size) {
            ssize_t done = write(sockets[1], data + offset, size - offset);
            if (done <= 0) break;
            offset += (size_t)done;
        }
        shutdown(sockets[1], SHUT_WR);
    });
    CFDictionaryRef dict = nullptr;
    if (CopyDictionaryFromDescriptor(sockets[0], &dict) == 0) CFRelease(dict);
    close(sockets[0]);
    writer.join();
    close(sockets[1]);
    return 0;
}
