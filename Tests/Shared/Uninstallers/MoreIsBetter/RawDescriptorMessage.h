// A peer's raw descriptor message: one data byte, and with it the descriptor
// fd when fd >= 0, sent without the kit's help so tests can send wrong ones.
#pragma once
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

inline ssize_t SendRawDescriptorMessage(int socket, char byte, int fd) {
    struct iovec iov = {&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *header = CMSG_FIRSTHDR(&msg);
        header->cmsg_len = CMSG_LEN(sizeof(int));
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    return sendmsg(socket, &msg, MSG_NOSIGNAL);
}
