/*
 * Moves bytes, open descriptors and whole files for the helper-tool kit, turning the -1 and errno
 * of POSIX calls into a returned error value. The read and write loops finish the full count or
 * fail, and file copying is built on top of them. A peer that went away is reported as EPIPE
 * throughout, so callers have one value to test for the end of a conversation. SIGPIPE has to be
 * ignored in the process before the write loop is used, and so before the copying functions too.
 */
#include "MoreUNIX.h"

#include "MoreAssert.h"

#include <Carbon/Carbon.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

// Call it directly on the result of the system call, before anything else can change errno.
// Results of zero and above count as success, so byte counts and new descriptors can be passed as
// they are.
int MoreUNIXErrno(int result) {
    if (result >= 0) return 0;
    int err = errno;
    MoreAssertQ(err != 0);
    return err;
}

// The current action is fetched first because sigaction replaces the whole structure; only the
// handler is to change.
int MoreUNIXIgnoreSIGPIPE(void) {
    struct sigaction action;
    int err = MoreUNIXErrno(sigaction(SIGPIPE, nullptr, &action));
    if (err == 0) {
        action.sa_handler = SIG_IGN;  // mask and flags stay as they were
        err = MoreUNIXErrno(sigaction(SIGPIPE, &action, nullptr));
    }
    return err;
}

static bool SIGPIPEIsIgnored(void) {
    struct sigaction action;
    return sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// The errno of a socket call, where a peer that went away is EPIPE: one that
// closed with data unread resets the connection (ECONNRESET), which here is
// the same end of data as a clean close.
static int PeerErrno(int result) {
    int err = MoreUNIXErrno(result);
    return err == ECONNRESET ? EPIPE : err;
}

// Loops until bytesToRead have come, since a pipe or socket may deliver less per call. If 10 bytes
// are wanted and 4 come before the end, the result is EPIPE with *bytesRead at 4. The count is set
// on failure too, which MoreUNIXCopyDescriptorToDescriptor relies on for its last chunk. A request
// for 0 bytes succeeds without reading.
int MoreUNIXRead(int fd, void *buf, size_t bytesToRead, size_t *bytesRead) {
    MoreAssertQ(fd >= 0);
    MoreAssertQ(buf != nullptr || bytesToRead == 0);
    int err = 0;
    char *cursor = (char *)buf;
    size_t left = bytesToRead;
    while (err == 0 && left > 0) {
        ssize_t got = read(fd, cursor, left);
        if (got > 0) {
            cursor += got;
            left -= (size_t)got;
        } else if (got == 0) {
            err = EPIPE;  // the data ended before the buffer was full
        } else {
            err = PeerErrno((int)got);
            // A signal interrupted the call before any data moved, so the loop tries again with
            // cursor and left unchanged.
            if (err == EINTR) err = 0;
        }
    }
    if (bytesRead) *bytesRead = bytesToRead - left;
    return err;
}

// Repeats after short writes, so success means that every byte was accepted. On failure
// *bytesWritten tells how many went out before it.
int MoreUNIXWrite(int fd, const void *buf, size_t bytesToWrite, size_t *bytesWritten) {
    MoreAssertQ(fd >= 0);
    MoreAssertQ(buf != nullptr || bytesToWrite == 0);
    // A peer that has gone away must show up as EPIPE, not end the process.
    MoreAssertQ(SIGPIPEIsIgnored());
    int err = 0;
    const char *cursor = (const char *)buf;
    size_t left = bytesToWrite;
    while (err == 0 && left > 0) {
        ssize_t done = write(fd, cursor, left);
        if (done >= 0) {
            cursor += done;
            left -= (size_t)done;
        } else {
            err = PeerErrno((int)done);
            if (err == EINTR) err = 0;
        }
    }
    if (bytesWritten) *bytesWritten = bytesToWrite - left;
    return err;
}

// One data byte and room for one SCM_RIGHTS control message of one
// descriptor: what a descriptor message sends and what receiving one expects.
namespace {
// The header points into the object's own data, iov and control members, so a copy would still
// refer to the original; hence the deleted copy operations. The control buffer is aligned for
// cmsghdr because the CMSG macros access it as one.
struct DescriptorMessage {
    explicit DescriptorMessage(char byte) : data(byte) {
        memset(&control, 0, sizeof(control));
        memset(&msg, 0, sizeof(msg));
        iov = {&data, 1};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
    }
    DescriptorMessage(const DescriptorMessage &) = delete;
    DescriptorMessage &operator=(const DescriptorMessage &) = delete;
    char data;
    struct iovec iov;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg;
};
}  // namespace

// *fdRead must be -1 on entry and is written only on success, when the caller comes to own the new
// descriptor. Every failure leaves it at -1.
int MoreUNIXReadDescriptor(int fd, int *fdRead) {
    MoreAssertQ(fd >= 0);
    MoreAssertQ(fdRead != nullptr);
    MoreAssertQ(*fdRead == -1);

    DescriptorMessage message(0);
    struct msghdr &msg = message.msg;
    const char &data = message.data;

    ssize_t got;
    int err;
    do {
        got = recvmsg(fd, &msg, 0);
        err = PeerErrno((int)got);
    } while (err == EINTR);
    if (err != 0) return err;
    if (got == 0) return EPIPE;

    struct cmsghdr *header = CMSG_FIRSTHDR(&msg);
    int received = -1;
    bool haveDescriptor = header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                          header->cmsg_len == CMSG_LEN(sizeof(int));
    if (haveDescriptor) memcpy(&received, CMSG_DATA(header), sizeof(int));
    // A flag such as MSG_CTRUNC or MSG_TRUNC means that something was cut off, so the flags must
    // be zero. The other tests demand the expected data byte and exactly one control message
    // holding one descriptor.
    bool wellFormed = data == kDummyData && msg.msg_flags == 0 && header != nullptr &&
                      msg.msg_controllen == CMSG_SPACE(sizeof(int)) && haveDescriptor && received >= 0;
    if (!wellFormed) {
        // Descriptors that came with a refused message would otherwise leak.
        for (struct cmsghdr *h = header; h != nullptr; h = CMSG_NXTHDR(&msg, h)) {
            if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS || h->cmsg_len < CMSG_LEN(0)) continue;
            // The payload is what lies beyond the header: 8 bytes at 4 per int make two
            // descriptors, and both are closed.
            size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                // This fd hides the parameter of the same name, so the close below acts on a
                // received descriptor and leaves the socket open.
                int fd = -1;
                memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
                if (fd >= 0) close(fd);
            }
        }
        return EINVAL;
    }
    *fdRead = received;
    return 0;
}

// The receiver gets a descriptor of its own; fdToWrite stays open here and remains the caller's to
// close.
int MoreUNIXWriteDescriptor(int fd, int fdToWrite) {
    MoreAssertQ(fd >= 0);
    MoreAssertQ(fdToWrite >= 0);

    DescriptorMessage message(kDummyData);
    struct msghdr &msg = message.msg;
    struct cmsghdr *header = CMSG_FIRSTHDR(&msg);
    header->cmsg_len = CMSG_LEN(sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(header), &fdToWrite, sizeof(int));

    ssize_t sent;
    int err;
    do {
        // MSG_NOSIGNAL makes a vanished peer show up as EPIPE even where SIGPIPE is not ignored.
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        err = PeerErrno((int)sent);
    } while (err == EINTR);
    if (err == 0 && sent != 1) err = EPIPE;
    return err;
}

// Copies until the source ends. With 70000 bytes, the first pass moves 65536 and the second gets
// 4464 together with EPIPE, writes them and stops. Since each read waits for a full buffer or the
// end, slowly arriving data is passed on in large chunks. An EPIPE from the write is still
// returned as an error, because only the read's is cleared.
int MoreUNIXCopyDescriptorToDescriptor(int source, int dest) {
    MoreAssertQ(source >= 0);
    MoreAssertQ(dest >= 0);
    char *buffer = (char *)malloc(kBufferSize);
    if (!buffer) return ENOMEM;
    int err = 0;
    bool done = false;
    while (err == 0 && !done) {
        size_t got = 0;
        err = MoreUNIXRead(source, buffer, kBufferSize, &got);
        if (err == EPIPE) {
            done = true;  // the source has ended; send what came in this pass
            err = 0;
        }
        if (err == 0 && got > 0) err = MoreUNIXWrite(dest, buffer, got, nullptr);
    }
    free(buffer);
    return err;
}

// Copies contents, permission bits and times. A source mode of 04755 asks for 0755, which the
// umask may narrow further; a file already at dest is emptied and keeps its mode. After a failure
// dest stays as far as it got.
int MoreUNIXCopyFile(const char *source, const char *dest) {
    MoreAssertQ(source != nullptr);
    MoreAssertQ(dest != nullptr);
    struct stat sb;
    int err = MoreUNIXErrno(stat(source, &sb));
    int sourceFD = -1, destFD = -1;
    if (err == 0) {
        sourceFD = open(source, O_RDONLY);
        err = MoreUNIXErrno(sourceFD);
    }
    if (err == 0) {
        // Never create a set-user-ID copy: only the tool's self-repair makes one.
        destFD = open(dest, O_WRONLY | O_CREAT | O_TRUNC, sb.st_mode & ~(S_ISUID | S_ISGID | S_ISVTX) & 07777);
        err = MoreUNIXErrno(destFD);
    }
    if (err == 0) err = MoreUNIXCopyDescriptorToDescriptor(sourceFD, destFD);
    if (sourceFD != -1) {
        // Both files are closed whatever happened, and a close error counts only if nothing failed
        // earlier, so the first cause is the one returned.
        int closeErr = MoreUNIXErrno(close(sourceFD));
        if (err == 0) err = closeErr;
    }
    if (destFD != -1) {
        int closeErr = MoreUNIXErrno(close(destFD));
        if (err == 0) err = closeErr;
    }
    // The times come last, since writing the contents would move the modification time again.
    // Nanoseconds are cut to the microseconds utimes takes.
    if (err == 0) {
        struct timeval times[2];
        times[0].tv_sec = sb.st_atim.tv_sec;
        times[0].tv_usec = sb.st_atim.tv_nsec / 1000;
        times[1].tv_sec = sb.st_mtim.tv_sec;
        times[1].tv_usec = sb.st_mtim.tv_nsec / 1000;
        err = MoreUNIXErrno(utimes(dest, times));
    }
    return err;
}

// *execPathSize holds the buffer's capacity on entry, so a null execPath with size 0 asks for the
// size needed.
int MoreGetExecutablePath(char *execPath, UInt32 *execPathSize) {
    MoreAssertQ(execPathSize != nullptr);
    MoreAssertQ(execPath != nullptr || *execPathSize == 0);
    // The dynamic linker here always offers the running executable's path.
    return _NSGetExecutablePath(execPath, execPathSize);
}
