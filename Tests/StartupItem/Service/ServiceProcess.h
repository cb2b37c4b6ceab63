// Runs CantorCS (or its test-clock build) as a child process for one test:
// standard output and error go to files in a private folder, and the process
// is killed and reaped when the object ends, also when the test fails.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace CantorTest {

class ServiceProcess {
public:
    // `environment` adds KEY=VALUE entries to the test's own environment;
    // `wrapper` runs in front of the executable (e.g. a namespace helper).
    ServiceProcess(const std::string &folder, const std::string &executable, const std::vector<std::string> &arguments = {},
                   const std::vector<std::string> &environment = {}, const std::vector<std::string> &wrapper = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    pid_t Pid() const { return fPid; }
    void Interrupt() { Signal(SIGINT); }
    // Sends a stop signal (SIGINT, SIGTERM) and keeps it for WaitForExit.
    void Signal(int signal);
    // The exit status (a negative signal number when killed), or none when
    // it is still running after the timeout.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    bool IsRunning();
    std::string Output() const;
    std::string Errors() const;

    // Read from /proc while it runs.
    std::size_t ThreadCount() const;
    std::size_t DescriptorCount() const;
    // Voluntary plus involuntary context switches of all its threads so far.
    unsigned long ContextSwitches() const;

private:
    std::string fOutputPath;
    std::string fErrorPath;
    pid_t fPid = -1;
    std::optional<int> fStatus;
    int fStopSignal = 0;
};

// The executables under test.
std::string CantorCSPath();
std::string CantorCSTestClockPath();

}  // namespace CantorTest
