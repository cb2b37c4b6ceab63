// Runs a shell command line for a test: its standard output and error
// together, and its wait status.
#pragma once
#include <cstdio>
#include <string>

namespace CantorTest {

inline std::string RunShell(const std::string &command, int *status) {
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
    *status = pipe ? pclose(pipe) : -1;
    return output;
}

}  // namespace CantorTest
