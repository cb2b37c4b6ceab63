/*
 * Carries standard error across a launch in two stages. CreateLauncherOutput makes a memory file
 * for what the launcher writes, and TakeLauncherOutput reads it back, passes it on and gives the
 * text to its caller. SendStandardError and ReceiveStandardError are the two ends of one exchange
 * over a socket: a marker byte with a descriptor beside it. Both build their message with
 * DescriptorMessage, so sender and receiver agree on its size and layout.
 */
#include "LaunchedStandardError.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform::Security {

namespace {
constexpr char kStandardErrorByte = 'E';
constexpr size_t kKeptOutput = 64 * 1024;

// One data byte with one descriptor beside it.
struct DescriptorMessage {
    char byte = kStandardErrorByte;
    struct iovec data = {&byte, 1};
    // The alignment is needed because the control bytes are read and written through a cmsghdr
    // pointer.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message = {};
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    // The message holds pointers to this object's own data and control members, so a copy would
    // still point into the original.
    DescriptorMessage(const DescriptorMessage &) = delete;
    DescriptorMessage &operator=(const DescriptorMessage &) = delete;
};

void WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        data += wrote;
        size -= (size_t)wrote;
    }
}
}  // namespace

int CreateLauncherOutput() {
    int fd = memfd_create("launcher standard error", MFD_CLOEXEC);
    // F_DUPFD_CLOEXEC picks the lowest free number from 3 up. If it fails, fd becomes -1 and the
    // result means that nothing is captured.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // The caller has no standard error: its descriptors stay as they were.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

std::string TakeLauncherOutput(int &output, bool haveStandardError) {
    std::string text;
    if (output < 0) return text;
    char buffer[4096];
    while (text.size() < kKeptOutput) {
        // Reading at an explicit offset leaves the file position alone, which a writer holding the
        // same open file may share.
        ssize_t got = pread(output, buffer, sizeof buffer, (off_t)text.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, (size_t)got);
    }
    close(output);
    output = -1;
    if (text.size() > kKeptOutput) text.resize(kKeptOutput);
    if (haveStandardError) WriteAll(STDERR_FILENO, text.data(), text.size());
    return text;
}

bool SendStandardError(int channel, bool haveStandardError) {
    int fd = haveStandardError ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    DescriptorMessage m;
    struct cmsghdr *header = CMSG_FIRSTHDR(&m.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ssize_t sent;
    do {
        sent = sendmsg(channel, &m.message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (!haveStandardError) close(fd);
    return sent == 1;
}

void ReceiveStandardError(int channel) {
    DescriptorMessage m;
    m.byte = 0;
    ssize_t got;
    do {
        got = recvmsg(channel, &m.message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    int fd = -1;
    struct cmsghdr *header = got == 1 ? CMSG_FIRSTHDR(&m.message) : nullptr;
    if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS && header->cmsg_len == CMSG_LEN(sizeof(int))) {
        memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
    // A descriptor numbered 0 to 2 is neither copied nor closed, since it already sits in a
    // standard slot. For others dup2 makes a copy without close-on-exec, and the received one is
    // closed afterwards.
    if (fd > STDERR_FILENO && m.byte == kStandardErrorByte && !(m.message.msg_flags & MSG_CTRUNC)) dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) close(fd);
}

}  // namespace Platform::Security
