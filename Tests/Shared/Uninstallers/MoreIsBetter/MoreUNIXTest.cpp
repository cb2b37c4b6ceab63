/*
 * Exercises the low-level helpers for reading, writing, passing descriptors and copying files
 * against real sockets, pipes and files. The socket tests share a fixture with a connected pair,
 * where one end is driven with raw system calls or a thread while the helper works on the other.
 * Helpers that write require SIGPIPE to be ignored, so tests prepare that first, and one death
 * test checks what happens otherwise. Output variables often start with an impossible value such
 * as 99 or -1, which shows whether the helper set them or left them alone.
 */
#include <MoreUNIX.h>

#include "KitTestSupport.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <thread>

using namespace KitTest;

namespace {

// Sends one message with the given data byte and descriptors.
void SendRaw(int socket, char byte, const std::vector<int> &fds) {
    struct iovec iov = {&byte, 1};
    // The buffer has room for at least one descriptor so that it is never empty, but it is
    // attached to the message only when there is something to send.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())), 0);
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control.data();
        // CMSG_SPACE counts the padding after the data and sizes the whole buffer, while CMSG_LEN,
        // used in the header, leaves that padding out.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        struct cmsghdr *header = CMSG_FIRSTHDR(&msg);
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(sendmsg(socket, &msg, 0), 1);
}

class MoreUNIXTest : public ::testing::Test {
protected:
    void SetUp() override {
        IgnoreSIGPIPE();
        std::tie(fA, fB) = SocketPair();
        ASSERT_GE(fA, 0);
    }
    void TearDown() override {
        if (fA >= 0) close(fA);
        if (fB >= 0) close(fB);
    }
    int fA = -1, fB = -1;
};

TEST_F(MoreUNIXTest, ErrnoIsZeroForNonNegativeResultsAndErrnoOtherwise) {
    EXPECT_EQ(MoreUNIXErrno(0), 0);
    EXPECT_EQ(MoreUNIXErrno(7), 0);
    // Set by hand because the function reads errno for a negative result, and no system call has
    // failed here.
    errno = EBADF;
    EXPECT_EQ(MoreUNIXErrno(-1), EBADF);
}

TEST_F(MoreUNIXTest, ReadContinuesAfterShortReadsUntilTheBufferIsFull) {
    std::thread writer([&] {
        // Each byte is a write of its own, so a single read may return fewer than the eight bytes
        // wanted and the helper has to go on reading.
        for (char c : std::string("abcdefgh")) {
            ASSERT_EQ(write(fB, &c, 1), 1);
        }
    });
    char buffer[8];
    size_t got = 0;
    EXPECT_EQ(MoreUNIXRead(fA, buffer, sizeof buffer, &got), 0);
    writer.join();
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
}

TEST_F(MoreUNIXTest, EndOfDataBeforeTheBufferIsFullIsEPIPEWithTheCountRead) {
    ASSERT_EQ(write(fB, "abc", 3), 3);
    shutdown(fB, SHUT_WR);
    char buffer[8];
    size_t got = 99;
    // Three of eight bytes arrive before the end of data. The call fails, but the count still
    // tells the caller how much of the buffer is filled.
    EXPECT_EQ(MoreUNIXRead(fA, buffer, sizeof buffer, &got), EPIPE);
    EXPECT_EQ(got, 3u);
}

TEST_F(MoreUNIXTest, ReadOfABadDescriptorIsItsErrno) {
    char buffer[4];
    size_t got = 99;
    EXPECT_EQ(MoreUNIXRead(9999, buffer, sizeof buffer, &got), EBADF);
    EXPECT_EQ(got, 0u);
}

TEST_F(MoreUNIXTest, WriteToAPeerThatHasGoneIsEPIPENotASignal) {
    // With the peer closed, the write would raise SIGPIPE if the fixture had not ignored it. The
    // helper then sees an ordinary error.
    close(fB);
    fB = -1;
    size_t written = 99;
    EXPECT_EQ(MoreUNIXWrite(fA, "abc", 3, &written), EPIPE);
    EXPECT_EQ(written, 0u);
}

TEST(MoreUNIXDeathTest, WriteWithoutIgnoringSIGPIPEIsAFailedAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so putting the default action back there does not affect
    // the other tests.
    EXPECT_DEATH(
        {
            signal(SIGPIPE, SIG_DFL);
            MoreUNIXWrite(1, "x", 1, nullptr);
        },
        "MoreUNIX.cpp:[0-9]+: failed assertion `SIGPIPEIsIgnored\\(\\)'");
}

TEST(MoreUNIXSignalTest, IgnoreSIGPIPEKeepsMaskAndFlags) {
    struct sigaction before = {};
    before.sa_handler = SIG_DFL;
    sigemptyset(&before.sa_mask);
    // The mask and the flag are set to something recognizable, so that replacing the whole action
    // instead of only its handler would be noticed.
    sigaddset(&before.sa_mask, SIGUSR1);
    before.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGPIPE, &before, nullptr), 0);
    EXPECT_EQ(MoreUNIXIgnoreSIGPIPE(), 0);
    struct sigaction after;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    EXPECT_TRUE(sigismember(&after.sa_mask, SIGUSR1));
    EXPECT_TRUE(after.sa_flags & SA_RESTART);
}

TEST_F(MoreUNIXTest, DescriptorIsPassedRenumberedAndTheSendersStaysOpen) {
    int file = open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(MoreUNIXWriteDescriptor(fB, file), 0);
    EXPECT_TRUE(IsOpen(file));
    int received = -1;
    ASSERT_EQ(MoreUNIXReadDescriptor(fA, &received), 0);
    // Both descriptors are open in the same process, so the received one must have a different
    // number. The equal inode numbers below show that they refer to the same file.
    EXPECT_NE(received, file);
    struct stat a, b;
    ASSERT_EQ(fstat(file, &a), 0);
    ASSERT_EQ(fstat(received, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    close(received);
    close(file);
}

TEST_F(MoreUNIXTest, MalformedDescriptorMessagesAreEINVALAndLeakNothing) {
    struct Case {
        const char *name;
        char byte;
        int descriptors;
    };
    const Case cases[] = {
        {"data byte is not D", 'X', 1},
        {"no descriptor at all", 'D', 0},
        {"two descriptors", 'D', 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int before = OpenDescriptorCount();
        int file = open("/proc/self/exe", O_RDONLY);
        // Makes as many copies of the descriptor as the case asks for, possibly none.
        std::vector<int> fds(c.descriptors, file);
        SendRaw(fB, c.byte, fds);
        // A message in transit keeps its own reference to the file, so the sender can close its
        // descriptor before the message is read. The count at the end then includes only what the
        // reader failed to close.
        close(file);
        int received = -1;
        // The cases share one socket pair, so a refused message has to be consumed completely, or
        // the next case would read what was left of it.
        EXPECT_EQ(MoreUNIXReadDescriptor(fA, &received), EINVAL);
        EXPECT_EQ(received, -1);
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
}

TEST_F(MoreUNIXTest, ReadDescriptorAtEndOfDataIsEPIPE) {
    shutdown(fB, SHUT_WR);
    int received = -1;
    EXPECT_EQ(MoreUNIXReadDescriptor(fA, &received), EPIPE);
    EXPECT_EQ(received, -1);
}

TEST_F(MoreUNIXTest, CopyDescriptorToDescriptorCopiesEverythingAcrossChunks) {
    // Three full buffers and 17 bytes more, so the copy has to handle several whole chunks and a
    // partial one at the end.
    std::string data(3 * kBufferSize + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 31);
    int source[2], dest[2];
    ASSERT_EQ(pipe(source), 0);
    ASSERT_EQ(pipe(dest), 0);
    // A pipe holds only a limited amount, so one thread feeds the source while another empties the
    // destination. Without them the copy could block for good.
    std::thread feeder([&] {
        MoreUNIXWrite(source[1], data.data(), data.size(), nullptr);
        // Closing the write end is what tells the copy that the data is complete.
        close(source[1]);
    });
    std::string copied;
    std::thread drain([&] {
        char buffer[4096];
        ssize_t got;
        while ((got = read(dest[0], buffer, sizeof buffer)) > 0) copied.append(buffer, (size_t)got);
    });
    EXPECT_EQ(MoreUNIXCopyDescriptorToDescriptor(source[0], dest[1]), 0);
    // This has to come before the joins, because the draining thread ends only when the last write
    // end of its pipe is closed.
    close(dest[1]);
    feeder.join();
    drain.join();
    close(source[0]);
    close(dest[0]);
    EXPECT_EQ(copied, data);
}

TEST(MoreUNIXCopyFileTest, CopyTakesContentModeWithoutSetIDBitsAndTimes) {
    IgnoreSIGPIPE();
    TempDir dir;
    std::string source = dir / "source", dest = dir / "dest";
    WriteFile(source, "#!/bin/sh\necho hi\n", 0755);
    // Sets both the set-user-ID and the set-group-ID bit, neither of which may appear on the copy.
    ASSERT_EQ(chmod(source.c_str(), 06755), 0);
    struct timeval times[2] = {{1000000000, 250000}, {1100000000, 750000}};
    ASSERT_EQ(utimes(source.c_str(), times), 0);
    ASSERT_EQ(MoreUNIXCopyFile(source.c_str(), dest.c_str()), 0);
    struct stat sb;
    ASSERT_EQ(stat(dest.c_str(), &sb), 0);
    EXPECT_EQ(ReadFile(dest), ReadFile(source));
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(sb.st_mode & 07777, 0755u & ~mask);
    EXPECT_EQ(sb.st_uid, getuid());
    EXPECT_EQ(sb.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(sb.st_atim.tv_nsec, 250000000);
    EXPECT_EQ(sb.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(sb.st_mtim.tv_nsec, 750000000);
}

TEST(MoreUNIXCopyFileTest, MissingSourceIsENOENT) {
    IgnoreSIGPIPE();
    TempDir dir;
    EXPECT_EQ(MoreUNIXCopyFile((dir / "none").c_str(), (dir / "dest").c_str()), ENOENT);
    // A failed copy must not leave an empty destination file behind.
    EXPECT_NE(access((dir / "dest").c_str(), F_OK), 0);
}

TEST(MoreUNIXExecutablePathTest, ReportsTheSizeNeededThenTheRunningExecutable) {
    UInt32 size = 0;
    // Without a buffer the call fails but stores the size that is needed, so callers ask once,
    // allocate and then call again.
    EXPECT_EQ(MoreGetExecutablePath(nullptr, &size), -1);
    ASSERT_GT(size, 1u);
    std::vector<char> buffer(size);
    // The call gets a copy of the size, because it can write through that pointer and the first
    // answer is compared again below.
    UInt32 exact = size;
    EXPECT_EQ(MoreGetExecutablePath(buffer.data(), &exact), 0);
    char expected[4096];
    ssize_t length = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(length, 0);
    // readlink does not terminate its result, which is why one byte of the buffer was held back.
    expected[length] = '\0';
    EXPECT_STREQ(buffer.data(), expected);
    // The size includes the terminating NUL, so a path of 20 characters needs 21 bytes.
    EXPECT_EQ(size, (UInt32)length + 1);
    // One byte too few has to fail like the call without a buffer, and the size needed is stored
    // over the value passed in.
    UInt32 tooSmall = size - 1;
    EXPECT_EQ(MoreGetExecutablePath(buffer.data(), &tooSmall), -1);
    EXPECT_EQ(tooSmall, size);
}

}  // namespace
