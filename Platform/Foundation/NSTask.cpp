/*
 * Starts a child process with posix_spawn and tracks it until it is reaped. The setters retain the
 * path, arguments and pipes, launch passes them to Spawn, and isRunning or waitUntilExit collects
 * the status through Reap. fPid stays 0 until a launch succeeds, and fExited stops further waits
 * on a pid that may by then belong to another process.
 */
#include <Foundation/NSTask.h>

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

std::string Text(CFStringRef string) {
    if (string == nullptr) return {};
    // The size is the worst case plus a terminator; the text is cut at the first NUL afterwards.
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::string text(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(string, text.data(), size, kCFStringEncodingUTF8)) return {};
    text.resize(text.find('\0'));
    return text;
}

template <class T>
void Replace(T *&slot, T *value) {
    // Retaining first keeps the object alive when the slot already holds the same one.
    if (value) value->retain();
    if (slot) slot->release();
    slot = value;
}

}  // namespace

void NSTask::setLaunchPath(CFStringRef path) {
    if (path) CFRetain(path);
    if (fLaunchPath) CFRelease(fLaunchPath);
    fLaunchPath = path;
}

void NSTask::setArguments(CFArrayRef arguments) {
    if (arguments) CFRetain(arguments);
    if (fArguments) CFRelease(fArguments);
    fArguments = arguments;
}

void NSTask::setStandardOutput(NSPipe *pipe) { Replace(fStandardOutput, pipe); }
void NSTask::setStandardError(NSPipe *pipe) { Replace(fStandardError, pipe); }

bool NSTask::launch() {
    if (fPid != 0) {
        fLaunchError = EBUSY;
        return false;
    }
    fLaunchError = Spawn();
    // The child has its copies of the writing ends (or never will).
    if (fStandardOutput) fStandardOutput->fileHandleForWriting()->closeFile();
    // One pipe may serve both streams; the second closeFile then finds the handle closed and does
    // nothing.
    if (fStandardError) fStandardError->fileHandleForWriting()->closeFile();
    return fLaunchError == 0;
}

int NSTask::Spawn() {
    std::string path = Text(fLaunchPath);
    if (path.empty()) return ENOENT;
    // The path is also argv[0]: /bin/ls with the argument -l gives /bin/ls, -l, null.
    std::vector<std::string> args{path};
    CFIndex count = fArguments ? CFArrayGetCount(fArguments) : 0;
    for (CFIndex i = 0; i < count; i++) {
        auto argument = static_cast<CFStringRef>(CFArrayGetValueAtIndex(fArguments, i));
        if (argument == nullptr || CFGetTypeID(argument) != CFStringGetTypeID()) return EINVAL;
        args.push_back(Text(argument));
    }
    // argv points into the strings of args, so it is built only once args has stopped growing, and
    // args must outlive the spawn.
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fStandardOutput) posix_spawn_file_actions_adddup2(&actions, fStandardOutput->fileHandleForWriting()->fileDescriptor(), 1);
    if (fStandardError) posix_spawn_file_actions_adddup2(&actions, fStandardError->fileHandleForWriting()->fileDescriptor(), 2);
    // The child gets its three standard streams and nothing else of ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // posix_spawn returns the error number directly. The path is used as given, without a PATH
    // search.
    int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0) fPid = pid;
    return error;
}

void NSTask::Reap(int status) {
    fExited = true;
    // A child ended by signal 9 gives 128 + 9 = 137.
    fTerminationStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool NSTask::isRunning() {
    if (fPid == 0 || fExited) return false;
    int status = 0;
    // With WNOHANG, waitpid answers 0 while the child still runs and its pid once it has ended,
    // which reaps it here.
    pid_t got = waitpid(fPid, &status, WNOHANG);
    if (got == fPid) Reap(status);
    return got == 0;
}

// Does not read the pipes. A child blocked on a full pipe never exits, so its output has to be
// drained first.
void NSTask::waitUntilExit() {
    if (fPid == 0 || fExited) return;
    int status = 0;
    pid_t got;
    while ((got = waitpid(fPid, &status, 0)) < 0 && errno == EINTR) {
    }
    // If waitpid fails for good, the task still counts as exited and the termination status stays
    // 0.
    if (got == fPid) Reap(status);
    else fExited = true;
}

void NSTask::dealloc() {
    // A finished child is reaped; a running one is left to run.
    if (fPid != 0 && !fExited) isRunning();
    setStandardError(nullptr);
    setStandardOutput(nullptr);
    setArguments(nullptr);
    setLaunchPath(nullptr);
    NSObject::dealloc();
}
