// A private desktop for accessibility tests: an X server (Xvfb, on a free
// display it picks itself), a session bus, and the AT-SPI bus with its
// registry (at-spi-bus-launcher starts both), all in a private runtime
// folder. While it lives, DISPLAY and DBUS_SESSION_BUS_ADDRESS point at it,
// so programs started from the test and this process's own AT-SPI client
// meet there and nowhere else. Everything it started is stopped with it.
#pragma once
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

class AccessibilitySession {
public:
    // Answers false, with the reason in *error, when a part would not start.
    bool Start(const std::string &folder, std::string *error);
    ~AccessibilitySession();

    // Starts a program in this session (its standard error into errFile);
    // -1 when it could not be started.
    pid_t Spawn(const std::vector<std::string> &argv, const std::string &errFile);

private:
    // Children each lead a process group of their own, so what they start
    // (the launcher's bus and registry) stops with them.
    pid_t SpawnGroup(const std::vector<std::string> &argv, const std::string &errFile, int outFd);
    std::vector<pid_t> fGroups;  // started, stopped in reverse order
    std::map<std::string, std::optional<std::string>> fSavedEnvironment;
    void SetEnvironment(const std::string &name, const std::string &value);
};
