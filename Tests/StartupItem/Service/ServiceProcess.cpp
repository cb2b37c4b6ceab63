/*
 * Starts a program as a child process with its output in files, then signals it, waits for it and
 * reads its figures from /proc. The constructor prepares arguments, environment and files before
 * it forks. After that the process id and the stored exit status carry the state: once WaitForExit
 * has reaped the child and stored its status, neither Signal nor the destructor sends anything to
 * that id.
 */
#include "ServiceProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "TestFiles.h"

extern char **environ;

namespace CantorTest {

namespace {

// Gives 0 for a directory that cannot be opened, such as the /proc entry of a process already
// reaped.
std::size_t CountEntries(const std::string &path) {
    DIR *dir = opendir(path.c_str());
    if (!dir) return 0;
    std::size_t count = 0;
    while (dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

std::string CantorCSPath() { return CANTOR_CS_EXECUTABLE; }
std::string CantorCSTestClockPath() { return CANTOR_CS_TESTCLOCK_EXECUTABLE; }

ServiceProcess::ServiceProcess(const std::string &folder, const std::string &executable, const std::vector<std::string> &arguments,
                               const std::vector<std::string> &environment, const std::vector<std::string> &wrapper) {
    // Counts across all objects in the test program, so a second service in the same folder does
    // not truncate the files of the first.
    static int serial = 0;
    const std::string stem = folder + "/service" + std::to_string(++serial);
    fOutputPath = stem + ".out";
    fErrorPath = stem + ".err";

    std::vector<std::string> argv = wrapper;
    argv.push_back(executable);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The given entries replace inherited ones of the same name.
    std::vector<std::string> env = environment;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The name is compared with its equals sign: a given PATH=/x replaces PATH but leaves
        // PATHEXT alone.
        for (const auto &given : environment) replaced = replaced || given.rfind(name + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }

    // These arrays point into the strings of argv and env, which must stay unchanged until execve.
    // They are built before the fork because a child forked from a threaded process should not
    // allocate memory.
    std::vector<char *> argp, envp;
    for (auto &a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec applies to these descriptors but not to the copies dup2 makes, so the program
    // keeps only 1 and 2 of them.
    int out = open(fOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(fErrorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) throw std::runtime_error("cannot create the service's output files in " + folder);
    fPid = fork();
    if (fPid < 0) throw std::runtime_error("fork failed");
    if (fPid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The service must see SIGINT even when the test runner ignores it.
        signal(SIGINT, SIG_DFL);
        // A blocked signal mask survives both fork and execve, so it is emptied here; a wrapper
        // can still set its own afterwards.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argp[0], argp.data(), envp.data());
        // Reached only when execve fails; WaitForExit then reports 127. _exit skips the exit
        // handlers and stdio buffers copied from the test runner.
        _exit(127);
    }
    close(out);
    close(err);
}

ServiceProcess::~ServiceProcess() {
    // A stored status means the child is reaped and its id may belong to another process.
    if (fPid > 0 && !fStatus) {
        kill(fPid, SIGKILL);
        int status = 0;
        waitpid(fPid, &status, 0);
    }
}

void ServiceProcess::Signal(int signal) {
    fStopSignal = signal;
    if (fPid > 0 && !fStatus) kill(fPid, signal);
}

std::optional<int> ServiceProcess::WaitForExit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (fStatus) return fStatus;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer may queue a process-directed signal for its own
    // background thread, which never hands it on: the service then never
    // sees its stop (a plain build has no such thread). Send it again.
    auto resend = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
#endif
    for (;;) {
        int status = 0;
        pid_t done = waitpid(fPid, &status, WNOHANG);
        if (done == fPid) {
            // An exit with 1 gives 1, a death by SIGKILL gives -9.
            fStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return fStatus;
        }
        // Checked after waitpid, so even a timeout of 0 polls once; IsRunning relies on that.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
#if defined(__SANITIZE_THREAD__)
        if (fStopSignal && std::chrono::steady_clock::now() >= resend) {
            kill(fPid, fStopSignal);
            resend += std::chrono::milliseconds(500);
        }
#endif
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Also reaps a child that has ended, and keeps its status for a later WaitForExit.
bool ServiceProcess::IsRunning() { return !WaitForExit(std::chrono::milliseconds(0)); }

std::string ServiceProcess::Output() const { return TestSupport::ReadFile(fOutputPath); }
std::string ServiceProcess::Errors() const { return TestSupport::ReadFile(fErrorPath); }

std::size_t ServiceProcess::ThreadCount() const { return CountEntries("/proc/" + std::to_string(fPid) + "/task"); }
std::size_t ServiceProcess::DescriptorCount() const { return CountEntries("/proc/" + std::to_string(fPid) + "/fd"); }

unsigned long ServiceProcess::ContextSwitches() const {
    std::ifstream status("/proc/" + std::to_string(fPid) + "/status");
    std::string line;
    // Stays 0 when the status file cannot be opened.
    unsigned long total = 0;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::strtoul(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
    }
    return total;
}

}  // namespace CantorTest
