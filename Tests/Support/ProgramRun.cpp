/*
 * Forks children and collects what they write through pipes. RunProgram replaces the child with
 * another program, while ReportFromChild runs a function in a copy of the test process. Both drain
 * the pipes through ReadAll before they call waitpid, so a child blocked on a full pipe can still
 * finish.
 */
#include "ProgramRun.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace TestSupport {

std::string ReadAll(int fd) {
    std::string all;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, (size_t)got);
    close(fd);
    return all;
}

std::string ReportFromChild(const std::function<std::string()> &body, const std::vector<int> &closedFirst) {
    int report[2];
    if (pipe(report) != 0) return "";
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return "";
    }
    if (child == 0) {
        int out = fcntl(report[1], F_DUPFD_CLOEXEC, 100);
        close(report[0]);
        close(report[1]);
        for (int fd : closedFirst) close(fd);
        std::string text = body();
        _exit(write(out, text.data(), text.size()) == (ssize_t)text.size() ? 0 : 1);
    }
    // The parent gives up its own write end; while it stayed open, ReadAll would never see the end
    // of the data.
    close(report[1]);
    std::string text = ReadAll(report[0]);
    waitpid(child, nullptr, 0);
    return text;
}

ProgramOutcome RunProgram(std::vector<std::string> argv, const std::map<std::string, std::string> &environment, int input) {
    ProgramOutcome outcome;
    int out[2], err[2];
    if (pipe(out) != 0) return outcome;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return outcome;
    }
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(input >= 0 ? input : null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close_range(3, ~0U, 0);
        for (auto &[name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> args;
        for (std::string &arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (child < 0) {
        close(out[0]);
        close(err[0]);
        return outcome;
    }
    // Both pipes are drained at once. Read one after the other, a program that filled the error
    // pipe would block while the parent still waited for the end of its output.
    std::thread errors([&] { outcome.err = ReadAll(err[0]); });
    outcome.out = ReadAll(out[0]);
    errors.join();
    int status = 0;
    waitpid(child, &status, 0);
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace TestSupport
