// Runs a shell command line for a test: its standard output and error
// together, and its wait status (-1 when it could not be started).
#pragma once
#include <cstdio>
#include <string>

namespace CantorTest {

inline std::string RunShell(const std::string &command, int *status) {
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t got;
    while (pipe && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    *status = pipe ? pclose(pipe) : -1;
    return output;
}

}  // namespace CantorTest
