/*
 * Makes sure the program runs with umockdev's library in LD_PRELOAD, by setting the environment
 * and executing itself again when it is missing.
 */
#include "UmockdevPreload.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

void TestSupport::RestartUnderUmockdevPreload(char **argv) {
    const char *preload = getenv("LD_PRELOAD");
    // Ends the cycle: the restarted program finds the library listed and returns.
    if (preload && std::string(preload).find("libumockdev-preload") != std::string::npos) return;
    std::string list = "libumockdev-preload.so.0";
    if (preload && *preload) list += std::string(":") + preload;
    setenv("LD_PRELOAD", list.c_str(), 1);
    // The sanitizers' runtime then no longer comes first in the list.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("exec under umockdev's preload library");
    exit(127);
}
