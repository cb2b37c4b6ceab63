// The system's process table: the walk over real processes, bundle
// locations, and activation through a window manager on a private X server
// (the test plays the window manager).
#include <Carbon/Processes.h>
#include <Carbon/ProcessTable.h>

#include "../../Shared/Uninstallers/MoreIsBetter/KitTestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using KitTest::TempDir;

namespace {

// A child that runs until it is killed. The constructor returns once the
// child has become the program (its end of a close-on-exec pipe closed), so a
// walk never meets the forked copy of the test still running.
class Sleeper {
public:
    explicit Sleeper(const std::string &program) {
        int exec[2];
        if (pipe2(exec, O_CLOEXEC) != 0) return;
        fPid = fork();
        if (fPid == 0) {
            execl(program.c_str(), program.c_str(), "100000", (char *)nullptr);
            _exit(127);
        }
        close(exec[1]);
        char byte;
        while (fPid > 0 && read(exec[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(exec[0]);
    }
    ~Sleeper() { Stop(); }
    void Stop() {
        if (fPid > 0) {
            kill(fPid, SIGKILL);
            waitpid(fPid, nullptr, 0);
            fPid = -1;
        }
    }
    pid_t pid() const { return fPid; }

private:
    pid_t fPid = -1;
};

// Walks until pid comes by; false if the walk ends first.
bool WalkTo(pid_t pid, ProcessSerialNumber &psn) {
    psn = {0, kNoProcess};
    UInt32 last = 0;
    while (GetNextProcess(&psn) == noErr) {
        EXPECT_GT(psn.lowLongOfPSN, last);  // increasing order
        last = psn.lowLongOfPSN;
        if (psn.lowLongOfPSN == (UInt32)pid) return true;
    }
    EXPECT_EQ(psn.lowLongOfPSN, (UInt32)kNoProcess);
    return false;
}

std::string LocationOf(const ProcessSerialNumber &psn, OSStatus &status) {
    FSRef ref;
    status = GetProcessBundleLocation(&psn, &ref);
    return status == noErr ? std::string(ref.path) : std::string();
}

std::string Copy(const std::string &from, const std::string &to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to);
    chmod(to.c_str(), 0755);
    return to;
}

TEST(ProcessManagerTest, TheWalkFindsTheSessionsProcessesAtTheirBundles) {
    TempDir dir;
    std::string inBundle = Copy("/bin/sleep", dir.path() + "/Sleepy.app/Contents/MacOS/sleepy");
    std::string plain = Copy("/bin/sleep", dir.path() + "/bin/sleeper");
    Sleeper bundled(inBundle), loose(plain);
    struct Case {
        pid_t pid;
        std::string location;
    } cases[] = {{bundled.pid(), dir.path() + "/Sleepy.app"}, {loose.pid(), dir.path() + "/bin"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        ProcessSerialNumber psn;
        ASSERT_TRUE(WalkTo(c.pid, psn));
        OSStatus status;
        EXPECT_EQ(LocationOf(psn, status), c.location);
        EXPECT_EQ(status, noErr);
    }
    ProcessSerialNumber me = {0, kCurrentProcess}, mine;
    Boolean same = false;
    ASSERT_EQ(GetCurrentProcess(&mine), noErr);
    ASSERT_EQ(SameProcess(&me, &mine, &same), noErr);
    EXPECT_TRUE(same);
}

TEST(ProcessManagerTest, AProcessThatEndsDuringTheWalkIsStillDescribed) {
    TempDir dir;
    std::string plain = Copy("/bin/sleep", dir.path() + "/bin/sleeper");
    Sleeper sleeper(plain);
    ProcessSerialNumber psn;
    ASSERT_TRUE(WalkTo(sleeper.pid(), psn));
    sleeper.Stop();
    OSStatus status;
    EXPECT_EQ(LocationOf(psn, status), dir.path() + "/bin");
    // The walk goes on past it.
    OSErr next;
    while ((next = GetNextProcess(&psn)) == noErr) {
    }
    EXPECT_EQ(next, procNotFound);
    ProcessSerialNumber gone = {0, 0x7FFFFFF0};
    EXPECT_EQ(LocationOf(gone, status), "");
    EXPECT_EQ(status, procNotFound);
}

TEST(ProcessManagerTest, AProcessWhoseFolderIsGoneIsLeftOutOfTheWalk) {
    TempDir dir;
    std::string folder = dir.path() + "/gone";
    Sleeper sleeper(Copy("/bin/sleep", folder + "/sleeper"));
    std::filesystem::remove_all(folder);
    ProcessSerialNumber psn;
    EXPECT_FALSE(WalkTo(sleeper.pid(), psn));
}

TEST(ProcessManagerTest, AnAuthenticationAgentIsLocatedAtTheApplicationsSecurityAgentBundle) {
    // A test program is no application bundle: it carries no such bundle,
    // so the agent cannot be located (and is never taken for another).
    TempDir dir;
    std::string agent = Copy("/bin/sleep", dir.path() + "/bin/polkit-gnome-authentication-agent-1");
    Sleeper sleeper(agent);
    ProcessSerialNumber psn;
    ASSERT_TRUE(WalkTo(sleeper.pid(), psn));
    OSStatus status;
    EXPECT_EQ(LocationOf(psn, status), "");
    EXPECT_EQ(status, fnfErr);
}

// A private X server; the display number comes back once it is ready. It
// never resets (a server that resets when its last client leaves refuses the
// next one for a moment). Servers started by tests running beside this one can
// race it for a display number, so a server whose display does not answer is
// stopped and another started.
class PrivateX {
public:
    PrivateX() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        for (int attempt = 0; attempt < 5 && fDisplay.empty(); attempt++) {
            std::string display = Start();
            if (display.empty()) continue;
            if (Display *probe = XOpenDisplay(display.c_str())) {
                XCloseDisplay(probe);
                fDisplay = display;
            } else {
                Stop();
            }
        }
    }
    ~PrivateX() { Stop(); }
    const std::string &display() const { return fDisplay; }

private:
    std::string Start() {
        int ready[2];
        if (pipe(ready) != 0) return "";
        fServer = fork();
        if (fServer == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            dup2(ready[1], 3);
            close_range(4, ~0U, 0);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24", (char *)nullptr);
            _exit(127);
        }
        close(ready[1]);
        char number[16] = {};
        ssize_t got = read(ready[0], number, sizeof number - 1);
        close(ready[0]);
        return got > 0 ? ":" + std::to_string(atoi(number)) : "";
    }
    void Stop() {
        if (fServer > 0) {
            kill(fServer, SIGTERM);
            waitpid(fServer, nullptr, 0);
            fServer = -1;
        }
    }
    pid_t fServer = -1;
    std::string fDisplay;
};

class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb on this machine (Debian package xvfb)";
        ASSERT_FALSE(fX.display().empty()) << "Xvfb gave no display that answers";
        setenv("DISPLAY", fX.display().c_str(), 1);
        fWM = XOpenDisplay(fX.display().c_str());
        ASSERT_NE(fWM, nullptr);
        fRoot = DefaultRootWindow(fWM);
        fActive = XInternAtom(fWM, "_NET_ACTIVE_WINDOW", False);
    }
    void TearDown() override {
        if (fWM) XCloseDisplay(fWM);
        unsetenv("DISPLAY");
    }
    // Plays the window manager: takes the root's redirection, announces the
    // active-window request, and lists one window owned by pid.
    void BecomeWindowManager(pid_t pid) {
        XSelectInput(fWM, fRoot, SubstructureRedirectMask | SubstructureNotifyMask);
        Atom supported = XInternAtom(fWM, "_NET_SUPPORTED", False);
        XChangeProperty(fWM, fRoot, supported, XA_ATOM, 32, PropModeReplace, (unsigned char *)&fActive, 1);
        fWindow = XCreateSimpleWindow(fWM, fRoot, 0, 0, 10, 10, 0, 0, 0);
        long owner = pid;
        XChangeProperty(fWM, fWindow, XInternAtom(fWM, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace, (unsigned char *)&owner, 1);
        XChangeProperty(fWM, fRoot, XInternAtom(fWM, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace, (unsigned char *)&fWindow, 1);
        XSync(fWM, False);
    }
    // The active-window requests that reached the window manager.
    std::vector<Window> Requests() {
        XSync(fWM, False);
        std::vector<Window> windows;
        while (XPending(fWM)) {
            XEvent event;
            XNextEvent(fWM, &event);
            if (event.type == ClientMessage && event.xclient.message_type == fActive) windows.push_back(event.xclient.window);
        }
        return windows;
    }
    PrivateX fX;
    Display *fWM = nullptr;
    Window fRoot = 0, fWindow = 0;
    Atom fActive = 0;
};

TEST_F(ActivationTest, TheWindowManagerGetsTheActiveWindowRequest) {
    TempDir dir;
    Sleeper owner(Copy("/bin/sleep", dir.path() + "/owner")), windowless(Copy("/bin/sleep", dir.path() + "/windowless"));
    BecomeWindowManager(owner.pid());
    ProcessSerialNumber psn = {0, (UInt32)owner.pid()};
    EXPECT_EQ(SetFrontProcess(&psn), noErr);
    EXPECT_EQ(Requests(), std::vector<Window>{fWindow});
    ProcessSerialNumber none = {0, (UInt32)windowless.pid()};
    EXPECT_EQ(SetFrontProcess(&none), appIsDaemon);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(ActivationTest, WithoutAWindowManagerOrADisplayTheRequestIsRefused) {
    TempDir dir;
    Sleeper owner(Copy("/bin/sleep", dir.path() + "/owner"));
    ProcessSerialNumber psn = {0, (UInt32)owner.pid()};
    EXPECT_EQ(SetFrontProcess(&psn), connectionInvalid);
    setenv("DISPLAY", ":9999", 1);
    EXPECT_EQ(SetFrontProcess(&psn), connectionInvalid);
    owner.Stop();
    EXPECT_EQ(SetFrontProcess(&psn), procNotFound);
}

}  // namespace
