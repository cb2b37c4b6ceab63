// What an unprivileged account can still try against the tool once it runs
// as root, through the installed polkit build: a request that costs far more
// memory than its size, a self-repair without the uninstall right, and
// stopping or killing the root instance half-way. Each case runs as its own
// account, so the polkit rules of one never help another (nor the other
// helper-tool tests, which run as nobody, daemon and bin).
#include "HelperToolPolkitRules.h"

#include "../Platform/Security/PolkitTestDaemon.h"

#include <MoreSecurity.h>
#include <UninstallerHelperCommand.h>

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace HelperToolTest;

namespace {

enum class Tool { RepairedCopy, FreshCopy };
enum class Attack { OversizedRequest, SelfRepairWithoutTheRight, StopAndKillHalfWay };

struct Case {
    const char *name;
    uid_t account;
    Tool tool;
    Attack attack;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The processes below pid, through the kernel's lists of each one's children.
void AddDescendants(pid_t pid, std::vector<pid_t> &below) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (in >> child) {
        below.push_back(child);
        AddDescendants(child, below);
    }
}

std::string Command(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A blocked wait for a lock (the kernel's list names the waiter after "->").
bool WaitsForALock(pid_t pid) {
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string number, arrow, kind, mode, access;
        pid_t waiter = 0;
        if (words >> number >> arrow >> kind >> mode >> access >> waiter && arrow == "->" && waiter == pid) return true;
    }
    return false;
}

// The attacker: a process of the account that, whenever a descendant of
// `root` is at work as root (polkit's check or the uninstall script runs,
// or it waits for the uninstall lock), sends SIGSTOP and SIGKILL to every
// tool process below `root`. Counts the signals it sent and those the kernel
// let through. The test hands it the uninstall lock: the tool waits for it
// half-way (authorized, its script not yet run) until the attacker has
// struck, so no scheduling of a loaded machine lets the tool's work slip
// past unseen.
class Attacker {
public:
    Attacker(uid_t account, pid_t root, int lock) {
        int stop[2], report[2];
        if (pipe(stop) != 0 || pipe(report) != 0) return;
        fPid = fork();
        if (fPid == 0) {
            close(stop[1]);
            close(report[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (setgroups(0, nullptr) != 0 || setresgid(account, account, account) != 0 || setresuid(account, account, account) != 0) _exit(9);
            long sent = 0, delivered = 0;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            struct pollfd done = {stop[0], POLLIN, 0};
            while (poll(&done, 1, 0) == 0) {
                std::vector<pid_t> below;
                AddDescendants(root, below);
                // At work: the tool has started something (polkit's check, the script and what it runs).
                bool atWork = false;
                std::vector<pid_t> tools;
                for (pid_t pid : below) {
                    if (pid == getpid()) continue;
                    std::string name = Command(pid);
                    if (name.rfind("UninstallerHelp", 0) == 0) {
                        tools.push_back(pid);
                    } else if (!tools.empty() && name != "pkexec" && name != "setpriv") {
                        atWork = true;
                    }
                }
                for (pid_t pid : tools) atWork = atWork || WaitsForALock(pid);
                if (lock >= 0 && (sent > 0 || std::chrono::steady_clock::now() > giveUp)) {
                    close(lock);
                    lock = -1;
                }
                if (!atWork) continue;
                for (pid_t pid : tools) {
                    // The account's own first instance may be signalled; only root's may not.
                    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
                    std::string line;
                    bool privileged = false;
                    while (std::getline(in, line)) {
                        if (line.rfind("Uid:", 0) == 0) {
                            std::istringstream ids(line.substr(4));
                            unsigned long real, effective, saved;
                            privileged = (ids >> real >> effective >> saved) && (effective == 0 || saved == 0);
                        }
                    }
                    if (!privileged) continue;
                    for (int signal : {SIGSTOP, SIGKILL}) {
                        ++sent;
                        if (kill(pid, signal) == 0) ++delivered;
                    }
                }
            }
            std::string text = std::to_string(sent) + " " + std::to_string(delivered) + "\n";
            _exit(write(report[1], text.data(), text.size()) > 0 ? 0 : 1);
        }
        close(stop[0]);
        close(report[1]);
        fStop = stop[1];
        fReport = report[0];
    }
    // Ends the attack; answers {sent, delivered}.
    std::pair<long, long> Finish() {
        close(fStop);
        std::string text = ReadAll(fReport);
        close(fReport);
        waitpid(fPid, nullptr, 0);
        long sent = -1, delivered = -1;
        sscanf(text.c_str(), "%ld %ld", &sent, &delivered);
        return {sent, delivered};
    }

private:
    pid_t fPid = -1;
    int fStop = -1, fReport = -1;
};

class HelperToolPrivilegedAttackTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        std::string why;
        if (!EnsureTestInstall(why)) GTEST_SKIP() << why;
        if (access("/usr/bin/pkexec", X_OK) != 0) GTEST_SKIP() << "pkexec is not installed";
        if (!PolkitTest::EnsureRunning(why)) GTEST_SKIP() << why;
        fAction = std::make_unique<PolkitTest::ScopedAction>(POLKIT_ACTION_FILE, "com.velto.cantor.uninstall.policy");
    }
    std::unique_ptr<PolkitTest::ScopedAction> fAction;
    TempDir fDir;
};

TEST_P(HelperToolPrivilegedAttackTest, TheAttackGetsNothing) {
    const Case &c = GetParam();
    const std::string user = getpwuid(c.account) ? getpwuid(c.account)->pw_name : "";
    ASSERT_FALSE(user.empty()) << "no account " << c.account;
    // The copy lies in a folder of the account's own, as in its home.
    ASSERT_EQ(chown(fDir.path().c_str(), c.account, c.account), 0);
    chmod(fDir.path().c_str(), 0755);
    const bool repaired = c.tool == Tool::RepairedCopy;
    std::string tool = CopyTool(fDir.path(), HELPER_POLKIT, repaired ? kRoot : c.account, repaired ? 04555 : 0755);
    struct stat before = StatOf(tool);
    auto rules = AllowTemplate(user, c.account, c.attack == Attack::StopAndKillHalfWay);

    switch (c.attack) {
    case Attack::OversizedRequest: {
        // 40,000 empty dictionaries: 280 KB on the wire, far more once read.
        Outcome o = Request(tool, c.account, {"--block", "random", "--padding", "40000"});
        EXPECT_EQ(o.status, kMoreSecToolFailedErr) << Describe(o);
        EXPECT_NE(o.err.find("MoreSecurity: refused the request"), std::string::npos) << Describe(o);
        EXPECT_EQ(o.err.find("bad_alloc"), std::string::npos) << Describe(o);
        EXPECT_EQ(o.err.find("test-uninstall:"), std::string::npos) << Describe(o);
        break;
    }
    case Attack::SelfRepairWithoutTheRight: {
        Outcome o = Request(tool, c.account);
        EXPECT_EQ(o.status, 0) << Describe(o);
        // The account has no authentication agent: nobody could be asked.
        EXPECT_EQ(o.result, errAuthorizationInteractionNotAllowed) << Describe(o);
        EXPECT_NE(o.err.find("MoreSecurity: no repaired copy"), std::string::npos) << Describe(o);
        break;
    }
    case Attack::StopAndKillHalfWay: {
        int lock = open(UninstallerHelperLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(flock(lock, LOCK_EX), 0) << UninstallerHelperLockPath();
        Attacker attacker(c.account, getpid(), lock);
        close(lock);  // the attacker's copy holds it now
        Outcome o = Request(tool, c.account);
        auto [sent, delivered] = attacker.Finish();
        EXPECT_EQ(o.status, 0) << Describe(o);
        EXPECT_EQ(o.result, 0) << Describe(o);
        EXPECT_NE(o.log.find("test-uninstall: done"), std::string::npos) << Describe(o);
        EXPECT_GT(sent, 0) << "the attacker never caught the tool at work";
        EXPECT_EQ(delivered, 0) << "the account stopped or killed the tool running as root";
        break;
    }
    }
    struct stat after = StatOf(tool);
    if (repaired || c.attack == Attack::StopAndKillHalfWay) {
        // A repaired copy stays as it was; a fresh one was repaired for an account with the right.
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode & 0xFFFF, 0x896Du);
    } else {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, c.account);
        EXPECT_EQ(after.st_mode & 07777, 0755u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, HelperToolPrivilegedAttackTest,
    ::testing::Values(Case{"OversizedRequestToTheRepairedCopy", 3 /* sys */, Tool::RepairedCopy, Attack::OversizedRequest},
                      Case{"OversizedRequestToThePrivilegedInstance", 5 /* games */, Tool::FreshCopy, Attack::OversizedRequest},
                      Case{"SelfRepairWithoutTheRight", 6 /* man */, Tool::FreshCopy, Attack::SelfRepairWithoutTheRight},
                      Case{"StopAndKillTheRepairedCopyHalfWay", 7 /* lp */, Tool::RepairedCopy, Attack::StopAndKillHalfWay},
                      Case{"StopAndKillThePrivilegedInstanceHalfWay", 8 /* mail */, Tool::FreshCopy, Attack::StopAndKillHalfWay}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
