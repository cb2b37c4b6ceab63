// Starts the system bus and the polkit daemon for tests that need them (as
// root), and scripts polkit's answers with a rules file that is removed
// again. The daemons are left running: other tests may be using them.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace PolkitTest {

constexpr const char *kActionsDir = "/usr/share/polkit-1/actions";
constexpr const char *kRulesDir = "/etc/polkit-1/rules.d";

inline int RunQuiet(const std::string &command) {
    int status = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The daemon answers: 0 (authorized, as root) or 2 (authentication needed,
// as anyone else). 1 would also be its error when it is not there at all.
inline bool DaemonAnswers() {
    int answer = RunQuiet("/usr/bin/pkcheck --action-id org.freedesktop.policykit.exec --process " + std::to_string(getpid()));
    return answer == 0 || answer == 2;
}

// The system bus answers on its socket (a socket file left by a bus that
// died answers nothing).
inline bool BusAnswers() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/run/dbus/system_bus_socket");
    bool answers = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

// Starts a daemon detached from this process (it outlives the test).
inline void StartDetached(const char *program, const char *const argv[]) {
    pid_t child = fork();
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execv(program, const_cast<char *const *>(argv));
            _exit(127);
        }
        _exit(0);
    }
    waitpid(child, nullptr, 0);
}

// Waits (polling the daemon, bounded) until check() holds.
template <class Check>
bool WaitFor(Check check, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check();
}

// True when polkit answers; otherwise why says what is missing.
inline bool EnsureRunning(std::string &why) {
    if (access("/usr/bin/pkcheck", X_OK) != 0 || access("/usr/lib/polkit-1/polkitd", X_OK) != 0) {
        why = "polkit is not installed (Debian packages polkitd and pkexec)";
        return false;
    }
    if (DaemonAnswers()) return true;
    if (geteuid() != 0) {
        why = "the polkit daemon is not running and only root can start it";
        return false;
    }
    int lock = open("/run/cantor-test-polkit.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    if (!DaemonAnswers()) {
        if (!BusAnswers()) {
            mkdir("/run/dbus", 0755);
            unlink("/run/dbus/system_bus_socket");
            unlink("/run/dbus/pid");
            RunQuiet("/usr/bin/dbus-daemon --system --fork");
        }
        const char *const polkitd[] = {"/usr/lib/polkit-1/polkitd", "--no-debug", nullptr};
        StartDetached(polkitd[0], polkitd);
        WaitFor(DaemonAnswers);
    }
    if (lock >= 0) close(lock);
    if (!DaemonAnswers()) {
        why = "the polkit daemon could not be started (dbus-daemon --system, /usr/lib/polkit-1/polkitd)";
        return false;
    }
    return true;
}

// A rules file for the life of the object; polkit reloads rules on change.
// polkit asks the files in the order of their names: a lower order comes
// before the rules of the tests running beside (order 10).
class ScopedRules {
public:
    explicit ScopedRules(const std::string &body, int order = 10) {
        fPath = std::string(kRulesDir) + "/" + std::to_string(order) + "-cantor-test-" + std::to_string(getpid()) + ".rules";
        mkdir(kRulesDir, 0755);
        int fd = open(fPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, body.data(), body.size()) < 0) {
            }
            close(fd);
        }
    }
    ~ScopedRules() { unlink(fPath.c_str()); }

private:
    std::string fPath;
};

// Puts an action file in place (kept afterwards if it was there before).
class ScopedAction {
public:
    ScopedAction(const std::string &source, const std::string &name) : fPath(std::string(kActionsDir) + "/" + name) {
        fOwned = access(fPath.c_str(), F_OK) != 0;
        if (fOwned) RunQuiet("cp '" + source + "' '" + fPath + ".tmp' && mv '" + fPath + ".tmp' '" + fPath + "'");
    }
    ~ScopedAction() {
        // Other tests running at the same time may still need it: it stays.
    }

private:
    std::string fPath;
    bool fOwned = false;
};

}  // namespace PolkitTest
