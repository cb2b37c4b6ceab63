// A private D-Bus bus started by a test, and a recording stand-in for
// logind's Reboot on it.
#pragma once
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace PrivateLogin1 {

// A private bus: dbus-daemon with the session configuration (any name may
// be owned), answering its address once it is ready.
class PrivateBus {
public:
    // Forks the daemon with its standard output on a pipe and reads from that pipe until a whole
    // line has come. If the pipe, the fork or the exec fails, the address stays empty; the
    // fixture's SetUp asserts on that.
    PrivateBus() {
        int out[2];
        if (pipe(out) != 0) return;
        fDaemon = fork();
        if (fDaemon == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", (char *)nullptr);
            _exit(127);
        }
        // The parent has to close its own write end, or the read below would never see end-of-file
        // when the child exits without printing an address.
        close(out[1]);
        char buffer[512];
        ssize_t got;
        while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
            fAddress.append(buffer, (size_t)got);
            // The daemon runs on after printing its address, so the newline marks the end here,
            // not end-of-file.
            if (fAddress.find('\n') != std::string::npos) break;
        }
        close(out[0]);
        if (fAddress.find('\n') != std::string::npos) fAddress.resize(fAddress.find('\n'));
    }
    ~PrivateBus() {
        if (fDaemon > 0) {
            kill(fDaemon, SIGTERM);
            waitpid(fDaemon, nullptr, 0);
        }
    }
    const std::string &address() const { return fAddress; }

private:
    pid_t fDaemon = -1;
    std::string fAddress;
};

// org.freedesktop.login1's Reboot, recording its argument and whether the
// caller allowed interactive authorization; refuses when told to.
class RecordingLogin1 {
public:
    // Returns only after Serve has reported, so the name is already owned when the test makes its
    // first request. The thread gets its own copy of the address. The refusal is kept as a bare
    // pointer and must outlive this object; null means that calls succeed.
    RecordingLogin1(const std::string &address, const char *refusal) : fRefusal(refusal) {
        std::promise<bool> ready;
        std::future<bool> isReady = ready.get_future();
        fThread = std::thread([this, address, &ready] { Serve(address, ready); });
        fReady = isReady.get();
    }
    ~RecordingLogin1() {
        // The flag is set before the wake-up, so the loop sees it when poll returns.
        fStop = true;
        if (fWake >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t ignored = write(fWake, &one, sizeof one);
        }
        fThread.join();
    }
    bool ready() const { return fReady; }
    int calls() const { return fCalls; }
    int interactiveArgument() const { return fInteractiveArgument; }
    int interactiveFlag() const { return fInteractiveFlag; }

private:
    // Runs on the service thread and stores what it saw before answering, so a caller that has its
    // reply finds the values in place. A refused call is counted too.
    static int Reboot(sd_bus_message *message, void *userData, sd_bus_error *error) {
        auto *self = static_cast<RecordingLogin1 *>(userData);
        int interactive = -1;
        if (sd_bus_message_read(message, "b", &interactive) < 0) return -EINVAL;
        self->fInteractiveArgument = interactive;
        self->fInteractiveFlag = sd_bus_message_get_allow_interactive_authorization(message);
        self->fCalls++;
        if (self->fRefusal) return sd_bus_error_set(error, self->fRefusal, "refused by the test");
        return sd_bus_reply_method_return(message, "");
    }
    void Serve(const std::string &address, std::promise<bool> &ready) {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Reboot", "b", "", Reboot, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        sd_bus *bus = nullptr;
        bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
                  sd_bus_start(bus) >= 0 &&
                  sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable, this) >= 0 &&
                  sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
        // The eventfd is created before the promise is fulfilled, so the destructor, which runs on
        // another thread, sees its value.
        fWake = eventfd(0, EFD_CLOEXEC);
        ready.set_value(ok);
        while (ok && !fStop) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) break;
            // A positive result means that work was done and more may be queued, so poll is
            // reached only once nothing is left to process.
            if (r > 0) continue;
            pollfd fds[2] = {{sd_bus_get_fd(bus), (short)sd_bus_get_events(bus), 0}, {fWake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        }
        sd_bus_flush_close_unref(bus);
    }
    const char *fRefusal;
    std::thread fThread;
    bool fReady = false;
    std::atomic<bool> fStop{false};
    int fWake = -1;
    // The arguments stay -1 until a call arrives, which tells "not called" from a recorded 0.
    std::atomic<int> fCalls{0}, fInteractiveArgument{-1}, fInteractiveFlag{-1};
};

// A fixture whose system bus is a private bus of its own.
class PrivateSystemBusTest : public ::testing::Test {
protected:
    // fBus is a member, so its daemon has started, or failed to, before this runs.
    void SetUp() override {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_FALSE(fBus.address().empty());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", fBus.address().c_str(), 1);
    }
    void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    PrivateBus fBus;
};

}  // namespace PrivateLogin1
