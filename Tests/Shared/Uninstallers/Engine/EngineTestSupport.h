// A test bundle for the uninstall engine and a runner for programs in it.
#pragma once
#include "../MoreIsBetter/KitTestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>

#include <map>
#include <thread>

namespace EngineTest {

using namespace KitTest;

struct Outcome {
    std::string out, err;
    int exitStatus = -1;  // -1: killed by a signal
};

// Runs argv with extra environment entries; standard input is /dev/null.
inline Outcome RunProgram(std::vector<std::string> argv, const std::map<std::string, std::string> &environment = {}) {
    int out[2], err[2];
    Outcome outcome;
    if (pipe(out) != 0 || pipe(err) != 0) return outcome;
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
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
    auto drain = [](int fd, std::string &into) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, (size_t)got);
        close(fd);
    };
    std::thread errors(drain, err[0], std::ref(outcome.err));
    drain(out[0], outcome.out);
    errors.join();
    int status = 0;
    waitpid(child, &status, 0);
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

inline size_t Count(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

inline std::string HomeOfThisAccount() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_dir : "/";
}

}  // namespace EngineTest
