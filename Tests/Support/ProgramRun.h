// Running a program from a test and collecting what it wrote.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace TestSupport {

struct ProgramOutcome {
    std::string out, err;
    int exitStatus = -1;  // -1: killed by a signal, or never started
};

// Everything up to the end of fd's data; fd is closed.
std::string ReadAll(int fd);

// Runs argv (argv[0] a path) with extra environment entries and waits for
// it; standard input is /dev/null unless input >= 0. No other descriptor of
// the test reaches the program.
ProgramOutcome RunProgram(std::vector<std::string> argv, const std::map<std::string, std::string> &environment = {},
                          int input = -1);

// Runs body in a forked child, after closing the descriptors listed (the
// report travels on a descriptor above them), and answers the text body
// returned; empty when the child did not get to report.
std::string ReportFromChild(const std::function<std::string()> &body, const std::vector<int> &closedFirst = {});

}  // namespace TestSupport
