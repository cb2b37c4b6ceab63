// Tasks and pipes with real child processes.
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSTask.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs real child processes through NSTask and compares their output, exit status and launch
// errors with what is expected. Str and Strings build the CoreFoundation arguments, which the
// caller owns and must release. RunBoth sends both output streams of a child into one pipe, reads
// to the end and then waits for the exit. The fixture keeps an autorelease pool open around each
// test, and the tests do not release the pipes or the data read from them.
CFStringRef Str(const char *text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

// kCFTypeArrayCallBacks makes the array retain each string, so the local reference can be released
// right after the append.
CFArrayRef Strings(const std::vector<const char *> &texts) {
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const char *text : texts) {
        CFStringRef s = Str(text);
        CFArrayAppendValue(array, s);
        CFRelease(s);
    }
    return array;
}

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override { fPool = NSAlloc<NSAutoreleasePool>()->init(); }
    void TearDown() override { fPool->release(); }

    // Runs path with arguments, both streams into one pipe; answers the output.
    std::string RunBoth(const char *path, const std::vector<const char *> &arguments, NSTask **keep = nullptr) {
        NSPipe *pipe = NSPipe::pipe();
        EXPECT_NE(pipe, nullptr);
        NSTask *task = NSAlloc<NSTask>()->init();
        CFStringRef launchPath = Str(path);
        task->setLaunchPath(launchPath);
        CFRelease(launchPath);
        CFArrayRef args = Strings(arguments);
        task->setArguments(args);
        CFRelease(args);
        task->setStandardOutput(pipe);
        task->setStandardError(pipe);
        EXPECT_TRUE(task->launch()) << strerror(task->launchError());
        // Reading comes before waiting: a child that writes more than the pipe holds blocks until
        // someone reads, and waiting first would then never end.
        CFDataRef data = pipe->fileHandleForReading()->readDataToEndOfFile();
        task->waitUntilExit();
        // With `keep` the caller takes over the task and has to release it; otherwise it ends
        // here.
        if (keep) *keep = task;
        else task->release();
        return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data)), static_cast<size_t>(CFDataGetLength(data)));
    }
    NSAutoreleasePool *fPool = nullptr;
};

TEST_F(TaskTest, BothStreamsGoIntoOnePipeAndTheArgumentsArrive) {
    NSTask *task = nullptr;
    // After -c and the script, sh takes the next argument as $0, so "one two" arrives as $1. Its
    // space shows that arguments are passed whole and not split again.
    std::string out = RunBoth("/bin/sh", {"-c", "echo out \"$1\"; echo err >&2; exit 7", "sh", "one two"}, &task);
    EXPECT_EQ(out, "out one two\nerr\n");
    EXPECT_EQ(task->terminationStatus(), 7);
    EXPECT_FALSE(task->isRunning());
    task->release();
}

TEST_F(TaskTest, TheChildGetsNoOtherDescriptorOfThisProcess) {
    int stray = open("/dev/null", O_RDONLY);  // not close-on-exec
    // Were descriptor 3 to leak into the child, ls would open its listing on 4 and the output
    // would gain a line.
    ASSERT_GE(stray, 3);
    // ls lists its own listing descriptor (3) besides the standard ones.
    EXPECT_EQ(RunBoth("/bin/ls", {"/proc/self/fd"}), "0\n1\n2\n3\n");
    close(stray);
}

TEST_F(TaskTest, ReadingEndsWhenTheChildEndsEvenWithNoOutput) {
    EXPECT_EQ(RunBoth("/bin/true", {}), "");
}

TEST_F(TaskTest, ATaskThatCannotStartSaysWhy) {
    char dir[] = "/tmp/cantor-task-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string plain = std::string(dir) + "/plain";
    // Mode 0644 has no execute bit, so starting this file fails with EACCES even for root.
    int fd = open(plain.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
    close(fd);
    struct Case {
        std::string path;
        int error;
    } cases[] = {{std::string(dir) + "/missing", ENOENT}, {plain, EACCES}, {"", ENOENT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        NSPipe *pipe = NSPipe::pipe();
        NSRef<NSTask> task(NSAlloc<NSTask>()->init());
        // The empty path stands for a task that was never given a launch path.
        if (!c.path.empty()) {
            CFStringRef path = Str(c.path.c_str());
            task->setLaunchPath(path);
            CFRelease(path);
        }
        task->setStandardOutput(pipe);
        EXPECT_FALSE(task->launch());
        EXPECT_EQ(task->launchError(), c.error);
        // The writing end is closed all the same: reading does not hang.
        CFDataRef data = pipe->fileHandleForReading()->readDataToEndOfFile();
        EXPECT_EQ(CFDataGetLength(data), 0);
        EXPECT_FALSE(task->isRunning());
    }
    unlink(plain.c_str());
    rmdir(dir);
}

TEST_F(TaskTest, ATaskLaunchesOnce) {
    NSRef<NSTask> task(NSAlloc<NSTask>()->init());
    CFStringRef path = Str("/bin/true");
    task->setLaunchPath(path);
    CFRelease(path);
    ASSERT_TRUE(task->launch());
    // Nothing waits in between, so the first child may still run or have ended already; the second
    // launch is refused either way.
    EXPECT_FALSE(task->launch());
    EXPECT_EQ(task->launchError(), EBUSY);
    task->waitUntilExit();
    EXPECT_EQ(task->terminationStatus(), 0);
}

}  // namespace
