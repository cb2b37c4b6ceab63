// The restart request reaching a recording login1 service on a private
// D-Bus bus started by the test.
#include <Carbon/AppleEvents.h>

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace {

// A private bus: dbus-daemon with the session configuration (any name may
// be owned), answering its address once it is ready.
class PrivateBus {
public:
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
        close(out[1]);
        char buffer[512];
        ssize_t got;
        while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
            fAddress.append(buffer, (size_t)got);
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
    RecordingLogin1(const std::string &address, const char *refusal) : fRefusal(refusal) {
        std::promise<bool> ready;
        std::future<bool> isReady = ready.get_future();
        fThread = std::thread([this, address, &ready] { Serve(address, ready); });
        fReady = isReady.get();
    }
    ~RecordingLogin1() {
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
        fWake = eventfd(0, EFD_CLOEXEC);
        ready.set_value(ok);
        while (ok && !fStop) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) break;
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
    std::atomic<int> fCalls{0}, fInteractiveArgument{-1}, fInteractiveFlag{-1};
};

// The restart request as the window controller makes it.
OSErr SendRestart(AESendMode mode = kAENoReply | kAEAlwaysInteract) {
    AEAddressDesc target;
    AppleEvent event;
    AEInitializeDesc(&target);
    AEInitializeDesc(&event);
    ProcessSerialNumber system = {0, kSystemProcess};
    OSErr err = AECreateDesc(typeProcessSerialNumber, &system, sizeof system, &target);
    if (err == noErr) err = AECreateAppleEvent(kCoreEventClass, kAERestart, &target, kAutoGenerateReturnID, kAnyTransactionID, &event);
    if (err == noErr) err = AESend(&event, nullptr, mode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
    if (target.dataHandle) AEDisposeDesc(&target);
    if (event.dataHandle) AEDisposeDesc(&event);
    return err;
}

class RestartRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_FALSE(fBus.address().empty());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", fBus.address().c_str(), 1);
    }
    void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    PrivateBus fBus;
};

TEST_F(RestartRequestTest, ReachesLogindWithInteractionAllowed) {
    RecordingLogin1 login1(fBus.address(), nullptr);
    ASSERT_TRUE(login1.ready());
    EXPECT_EQ(SendRestart(), noErr);
    EXPECT_EQ(login1.calls(), 1);
    EXPECT_EQ(login1.interactiveArgument(), 1);
    EXPECT_EQ(login1.interactiveFlag(), 1);
}

TEST_F(RestartRequestTest, NeverInteractAsksWithoutInteraction) {
    RecordingLogin1 login1(fBus.address(), nullptr);
    ASSERT_TRUE(login1.ready());
    EXPECT_EQ(SendRestart(kAENoReply | kAENeverInteract), noErr);
    EXPECT_EQ(login1.interactiveArgument(), 0);
    EXPECT_EQ(login1.interactiveFlag(), 0);
}

TEST_F(RestartRequestTest, ARefusalComesBackAsAStatus) {
    struct Case {
        const char *error;
        OSErr status;
    } cases[] = {
        {SD_BUS_ERROR_ACCESS_DENIED, errAEPrivilegeError},
        {SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED, errAEPrivilegeError},
        {"org.freedesktop.login1.OperationInProgress", errAEEventFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        RecordingLogin1 login1(fBus.address(), c.error);
        ASSERT_TRUE(login1.ready());
        EXPECT_EQ(SendRestart(), c.status);
        EXPECT_EQ(login1.calls(), 1);
    }
}

TEST_F(RestartRequestTest, NoServiceOrNoBusIsAStatus) {
    EXPECT_EQ(SendRestart(), errAEEventNotHandled);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(SendRestart(), connectionInvalid);
}

TEST(AppleEventTest, OnlyTheRestartOfTheSystemProcessIsDelivered) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    AEAddressDesc target;
    AppleEvent event;
    AEInitializeDesc(&target);
    ProcessSerialNumber other = {0, 4242};
    ASSERT_EQ(AECreateDesc(typeProcessSerialNumber, &other, sizeof other, &target), noErr);
    ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAERestart, &target, kAutoGenerateReturnID, kAnyTransactionID, &event), noErr);
    EXPECT_EQ(AESend(&event, nullptr, kAENoReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr), errAEEventNotHandled);
    EXPECT_EQ(AEDisposeDesc(&event), noErr);
    EXPECT_EQ(event.descriptorType, (DescType)typeNull);
    EXPECT_EQ(event.dataHandle, nullptr);
    EXPECT_EQ(AEDisposeDesc(&target), noErr);
    AEDesc null;
    AEInitializeDesc(&null);
    EXPECT_EQ(AECreateAppleEvent(kCoreEventClass, kAERestart, &null, kAutoGenerateReturnID, kAnyTransactionID, &event), errAENotAEDesc);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
