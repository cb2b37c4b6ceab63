// What another account can do to root's devices: each attack runs in a child
// process as nobody (with or without the device group), which keeps what it
// holds while root's step that follows it runs. Root's step plays what root's
// service or pane does next; it must succeed at its first attempt.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "EmulatorFixture.h"
#include "EmulatorTestClient.h"

using namespace CantorTest;
namespace R = CantorEmulator::IOReturnCodes;

namespace {

constexpr gid_t kNobody = 65534;

gid_t AudioGroup() {
    const group *audio = getgrnam("audio");
    return audio ? audio->gr_gid : 0;
}

using Attack = std::function<std::int32_t(TestClient &)>;

// An attack run as nobody (with `groups` as its supplementary groups) in a
// child process that holds its call socket until the object goes.
class OtherAccount {
public:
    OtherAccount(const std::string &socket, const std::vector<gid_t> &groups, const Attack &attack) {
        int report[2], release[2];
        if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        fPid = fork();
        if (fPid == 0) {
            close(report[0]);
            close(release[1]);
            std::int32_t result = 1;  // could not become nobody or connect
            if (setgroups(groups.size(), groups.data()) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                setresuid(kNobody, kNobody, kNobody) == 0) {
                try {
                    TestClient client(socket);
                    result = attack(client);
                    if (write(report[1], &result, sizeof result) != sizeof result) _exit(1);
                    char byte;
                    while (read(release[0], &byte, 1) > 0) {
                    }
                    _exit(0);
                } catch (...) {
                }
            }
            if (write(report[1], &result, sizeof result) != sizeof result) _exit(1);
            _exit(1);
        }
        close(report[1]);
        close(release[0]);
        fRelease = release[1];
        pollfd fd{report[0], POLLIN, 0};
        if (poll(&fd, 1, 10000) != 1 || read(report[0], &fResult, sizeof fResult) != sizeof fResult)
            ADD_FAILURE() << "the attacker did not report";
        close(report[0]);
    }
    ~OtherAccount() {
        close(fRelease);
        if (fPid > 0) waitpid(fPid, nullptr, 0);
    }
    std::int32_t Result() const { return fResult; }
    pid_t Pid() const { return fPid; }

private:
    pid_t fPid = -1;
    int fRelease = -1;
    std::int32_t fResult = 0;
};

struct AttackCase {
    const char *name;
    bool inDeviceGroup;
    Attack attack;
    std::int32_t answered;  // the attack's decisive step
    const char *logged;     // the kind of its call-log line
    // Root's next step, after the attack, while the attacker still holds
    // what it got: answers its result.
    std::function<std::int32_t(TestClient &root, std::uint64_t device, EmulatorFixture &emulator)> rootStep;
    const char *rootSees;  // what `state` and `mixer` of root's device show afterwards (a part of it)
};

void PrintTo(const AttackCase &c, std::ostream *os) { *os << c.name; }

std::string Hex(std::int32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
    return text;
}

std::uint64_t Usb(TestClient &c) { return c.Match("IOUSBDevice").at(0); }

std::int32_t SetInputGain(TestClient &c, std::int64_t value) {
    auto opened = c.Call(CE::ServiceOpenRequest{c.UserClientOf(), 0});
    if (opened.result != R::kSuccess) return opened.result;
    if (auto open = c.Method(opened.connection, 0).result; open != R::kSuccess) return open;
    return c.Method(opened.connection, 3, {1002, static_cast<std::uint64_t>(value)}).result;
}

class AccountAttackTest : public ::testing::TestWithParam<AttackCase> {
protected:
    EmulatorFixture emulator;
};

TEST_P(AccountAttackTest, RootsDeviceIsUntouched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the attack as nobody";
    const auto &c = GetParam();
    if (c.inDeviceGroup && AudioGroup() == 0) GTEST_SKIP() << "this machine has no audio group";
    const auto device = emulator.Plug();
    emulator.Set(device, {"input-gain=16", "output-volume=0", "monitor-mix=-656"});
    TestClient root(emulator.SocketPath());
    const auto rootConnection = root.Connect(root.UserClientOf());  // root's service holds a connection
    ASSERT_EQ(chmod(emulator.Folder().c_str(), 0711), 0);           // nobody reaches the socket, nothing else

    std::vector<gid_t> groups;
    if (c.inDeviceGroup) groups.push_back(AudioGroup());
    OtherAccount attacker(emulator.SocketPath(), groups, c.attack);
    EXPECT_EQ(attacker.Result(), c.answered);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.rootStep(root, device, emulator), R::kSuccess) << "at root's first attempt";
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("root_step_us", static_cast<int>(took.count()));

    EXPECT_EQ(root.Property(rootConnection, 1005), 0u) << "root's connection still answers";
    const auto shown = emulator.Check({"state", std::to_string(device)}) + emulator.Check({"mixer", std::to_string(device)});
    EXPECT_NE(shown.find(c.rootSees), std::string::npos) << shown;
    bool logged = false;
    for (const auto &line : emulator.Calls(device, c.logged))
        logged |= line.find("result=" + Hex(c.answered)) != std::string::npos &&
                  line.find("pid=" + std::to_string(attacker.Pid())) != std::string::npos;
    EXPECT_TRUE(logged) << "no " << c.logged << " line of the attacker";
}

const std::int32_t kNotPrivileged = R::kNotPrivileged;

INSTANTIATE_TEST_SUITE_P(
    Emulator, AccountAttackTest,
    ::testing::Values(
        // Holding every new device open kept root's service from re-enumerating it.
        AttackCase{"HoldTheUsbDeviceOpen", false,
                   [](TestClient &c) { return c.Call(CE::DeviceOpenRequest{Usb(c)}).result; }, kNotPrivileged,
                   "device-open",
                   [](TestClient &root, auto, auto &) { return root.Call(CE::DeviceOpenRequest{Usb(root)}).result; },
                   "open=yes"},
        AttackCase{"ReEnumerateRootsDevice", false,
                   [](TestClient &c) {
                       c.Call(CE::DeviceOpenRequest{Usb(c)});
                       return c.Call(CE::DeviceReEnumerateRequest{Usb(c), 0}).result;
                   },
                   kNotPrivileged, "reenumerate",
                   [](TestClient &root, auto, auto &) { return root.Call(CE::DeviceOpenRequest{Usb(root)}).result; },
                   "connections=1 open=yes"},
        AttackCase{"SetTheMixer", false, [](TestClient &c) { return SetInputGain(c, 12345); }, kNotPrivileged,
                   "service-open",
                   [](TestClient &root, auto device, auto &emulator) {
                       return emulator.GetMixer(device).inputGain == 16 ? R::kSuccess : R::kError;
                   },
                   "input-gain=16 output-volume=0 monitor-mix=-656"},
        AttackCase{"SendAConfigurationMessage", false,
                   [](TestClient &c) {
                       auto message = CE::PropertyValue::Dict({{"MessageId", CE::PropertyValue::Signed(7, 32)}});
                       return c.Call(CE::SetPropertiesRequest{c.UserClientOf(), message}).result;
                   },
                   kNotPrivileged, "set-properties",
                   [](TestClient &root, auto, auto &) { return SetInputGain(root, 16); }, "connections=2"},
        // A flood of refused configuration messages, each logged with 4 KiB
        // of its text, more than the log keeps of one account.
        AttackCase{"FloodTheCallLog", false,
                   [](TestClient &c) {
                       auto message = CE::PropertyValue::Dict({{"MessageId", CE::PropertyValue::String(std::string(5000, 'M'))}});
                       std::int32_t result = 0;
                       for (int i = 0; i < 2500; ++i) result = c.Call(CE::SetPropertiesRequest{c.UserClientOf(), message}).result;
                       return result;
                   },
                   kNotPrivileged, "set-properties",
                   [](TestClient &, auto device, auto &emulator) {
                       auto opens = emulator.Calls(device, "service-open");  // root's, before the flood
                       return !opens.empty() && opens[0].find("pid=" + std::to_string(getpid())) != std::string::npos
                                  ? R::kSuccess
                                  : R::kError;
                   },
                   "connections=1"},
        // A member of the device group uses the mixer, as the pane does, but
        // may not take the USB device.
        AttackCase{"MemberOfTheGroupUsesTheMixer", true, [](TestClient &c) { return SetInputGain(c, 5); }, R::kSuccess,
                   "service-open",
                   [](TestClient &root, auto, auto &) { return root.Call(CE::DeviceOpenRequest{Usb(root)}).result; },
                   "input-gain=5"},
        AttackCase{"MemberOfTheGroupHoldsTheUsbDeviceOpen", true,
                   [](TestClient &c) { return c.Call(CE::DeviceOpenRequest{Usb(c)}).result; }, kNotPrivileged,
                   "device-open",
                   [](TestClient &root, auto, auto &) { return root.Call(CE::DeviceOpenRequest{Usb(root)}).result; },
                   "open=yes"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
