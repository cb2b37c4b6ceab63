/*
 * Keeps the stop request in atomics shared by the signal handler and ordinary threads: a flag, an
 * event descriptor that wakes pollers, and the run loop to stop.
 */
#include "ServiceStop.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace ServiceStop {

namespace {

std::atomic<bool> sRequested{false};
std::atomic<int> sDescriptor{-1};
std::atomic<CFRunLoopRef> sRunLoop{nullptr};

void Handler(int) {
    // The interrupted code may be about to read errno, so the handler puts it back.
    const int saved = errno;
    Request();
    errno = saved;
}

}  // namespace

void InstallHandlers() {
    if (sDescriptor.load() < 0) {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int none = -1;
        // If another call has installed a descriptor meanwhile, that one stays and this one is
        // closed.
        if (fd >= 0 && !sDescriptor.compare_exchange_strong(none, fd)) close(fd);
    }
    struct sigaction action = {};
    action.sa_handler = Handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &action.sa_mask, nullptr);
}

void SetRunLoop(CFRunLoopRef runLoop) {
    // Stored before the flag is read, while Request does the reverse, so one of the two sees the
    // other.
    sRunLoop.store(runLoop);
    // A request that came before there was a loop to stop.
    if (runLoop && sRequested.load()) CFRunLoopStop(runLoop);
}

void Request() {
    // Set before the write, so a woken poller finds it true.
    sRequested.store(true);
    const int fd = sDescriptor.load();
    if (fd >= 0) {
        const std::uint64_t one = 1;
        ssize_t written = write(fd, &one, sizeof one);
        (void)written;
    }
    if (CFRunLoopRef runLoop = sRunLoop.load()) CFRunLoopStop(runLoop);
}

bool IsRequested() { return sRequested.load(); }

int Descriptor() { return sDescriptor.load(); }

}  // namespace ServiceStop
