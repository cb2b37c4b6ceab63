#include "AccessibilitySession.h"

#include <X11/Xlib.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Generous: on a loaded machine an X server or a bus can take seconds.
constexpr auto kStartTimeout = std::chrono::seconds(60);

// One line a child writes to the pipe, without its line feed; empty when
// none came in time.
std::string ReadLine(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

bool NameHasOwner(const std::string &address, const char *name) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *connection = dbus_connection_open_private(address.c_str(), &error);
    bool owned = false;
    if (connection && dbus_bus_register(connection, &error)) owned = dbus_bus_name_has_owner(connection, name, &error);
    if (connection) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    dbus_error_free(&error);
    return owned;
}

void Stop(pid_t group) {
    kill(-group, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(group, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-group, SIGKILL);
            waitpid(group, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-group, SIGKILL);  // what the group's leader left behind
}

}  // namespace

void AccessibilitySession::SetEnvironment(const std::string &name, const std::string &value) {
    if (!fSavedEnvironment.count(name)) {
        const char *old = std::getenv(name.c_str());
        fSavedEnvironment[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
}

pid_t AccessibilitySession::SpawnGroup(const std::vector<std::string> &argv, const std::string &errFile, int outFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 3);  // the child reports on descriptor 3
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pid > 0) fGroups.push_back(pid);
    return pid;
}

pid_t AccessibilitySession::Spawn(const std::vector<std::string> &argv, const std::string &errFile) {
    return SpawnGroup(argv, errFile, -1);
}

bool AccessibilitySession::Start(const std::string &folder, std::string *error) {
    std::string run = folder + "/run";
    mkdir(run.c_str(), 0700);
    SetEnvironment("XDG_RUNTIME_DIR", run);  // the AT-SPI bus's socket goes here
    SetEnvironment("XDG_CACHE_HOME", folder + "/cache");
    SetEnvironment("AT_SPI_BUS_ADDRESS", "");  // found through this session's bus, not another
    SetEnvironment("NO_AT_BRIDGE", "");
    SetEnvironment("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");  // no desktop settings tell Qt here
    SetEnvironment("QT_QPA_PLATFORM", "xcb");
    const std::string log = folder + "/session.log";

    auto readFromChild = [&](const std::vector<std::string> &argv, std::string *line) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_t pid = SpawnGroup(argv, log, fds[1]);
        close(fds[1]);
        *line = pid > 0 ? ReadLine(fds[0]) : std::string();
        close(fds[0]);
        return !line->empty();
    };
    // The server never resets (one that resets when its last client leaves,
    // as the bus launcher does, refuses the next one for a moment). Servers
    // started beside this one can race it for a display number, so a display
    // that does not answer is given up and another server started.
    std::string display, bus;
    for (int attempt = 0; attempt < 5 && display.empty(); attempt++) {
        if (!readFromChild({"/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                           &display))
            continue;
        if (Display *probe = XOpenDisplay((":" + display).c_str())) {
            XCloseDisplay(probe);
        } else {
            Stop(fGroups.back());
            fGroups.pop_back();
            display.clear();
        }
    }
    if (display.empty()) {
        *error = "Xvfb did not start with a display that answers (Debian package xvfb); see " + log;
        return false;
    }
    SetEnvironment("DISPLAY", ":" + display);
    if (!readFromChild({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + folder + "/session-bus",
                        "--print-address=3"},
                       &bus)) {
        *error = "the session bus did not start (Debian package dbus-daemon); see " + log;
        return false;
    }
    SetEnvironment("DBUS_SESSION_BUS_ADDRESS", bus);
    if (SpawnGroup({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, log, -1) < 0) {
        *error = "at-spi-bus-launcher did not start (Debian package at-spi2-core)";
        return false;
    }
    // Qt asks for the AT-SPI bus once, when it starts: the launcher must be there.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!NameHasOwner(bus, "org.a11y.Bus")) {
        if (std::chrono::steady_clock::now() > deadline) {
            *error = "at-spi-bus-launcher never took org.a11y.Bus; see " + log;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

AccessibilitySession::~AccessibilitySession() {
    for (auto it = fGroups.rbegin(); it != fGroups.rend(); ++it) Stop(*it);
    for (const auto &[name, value] : fSavedEnvironment) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}
