/*
 * Wraps file descriptors and the two ends of a pipe in counted objects. NSPipe holds one reference
 * to each NSFileHandle, and each handle closes its descriptor once, at closeFile or at dealloc.
 */
#include <Foundation/NSPipe.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

NSFileHandle *NSFileHandle::initWithFileDescriptor(int fd, bool closeOnDealloc) {
    fFd = fd;
    fOwnsFd = closeOnDealloc;
    return this;
}

// Blocks until every copy of a pipe's writing end is closed. An interrupted read is retried; a
// closed handle gives empty data.
CFDataRef NSFileHandle::readDataToEndOfFile() {
    std::string bytes;
    char buffer[16384];
    while (fFd >= 0) {
        ssize_t got = read(fFd, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()), static_cast<CFIndex>(bytes.size()));
    return static_cast<CFDataRef>(CFAutorelease(data));
}

void NSFileHandle::closeFile() {
    if (fFd >= 0 && fOwnsFd) close(fFd);
    // Marks the handle closed, so the later call from dealloc cannot close a descriptor number
    // that has since been reused.
    fFd = -1;
}

void NSFileHandle::dealloc() {
    closeFile();
    NSObject::dealloc();
}

NSPipe *NSPipe::pipe() {
    NSPipe *made = NSAlloc<NSPipe>()->init();
    if (made) made->autorelease();
    return made;
}

NSPipe *NSPipe::init() {
    int fds[2];
    // Close-on-exec: only a task that is given an end receives it.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        // Drops the only reference, so dealloc runs here with both handles still null.
        release();
        return nullptr;
    }
    fReading = NSAlloc<NSFileHandle>()->initWithFileDescriptor(fds[0], true);
    fWriting = NSAlloc<NSFileHandle>()->initWithFileDescriptor(fds[1], true);
    return this;
}

void NSPipe::dealloc() {
    if (fWriting) fWriting->release();
    if (fReading) fReading->release();
    NSObject::dealloc();
}
