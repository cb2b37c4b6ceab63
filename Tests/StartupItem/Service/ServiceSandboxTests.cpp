// CantorCS under the restrictions of its unit, as far as they can be set up
// here without the service manager: no new privileges and no capabilities,
// its own user namespace mapping only root, no network, its own IPC and host
// name, a private /tmp and /dev (the pseudo devices and a log socket), and
// every other file system read-only.
#include <unistd.h>

#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "ServiceTestSupport.h"
#include "ShellCommand.h"

namespace {

using namespace CantorTest;

// Run by sh as root in new mount, network, IPC and host-name namespaces; $0
// is the test's folder, the rest the command. The mounts are made before the
// user namespace, whose root may not change them afterwards.
const char kSandboxScript[] = R"SH(set -e
folder=$0
s=$folder/sandbox
mkdir -p "$s/tmp" "$s/dev"
mount -t tmpfs -o mode=1777 tmpfs "$s/tmp"
case $folder in /tmp/*)
  mkdir -p "$s/tmp${folder#/tmp}"
  mount --bind "$folder" "$s/tmp${folder#/tmp}";;
esac
mount --move "$s/tmp" /tmp
mount -t tmpfs -o mode=755 tmpfs "$s/dev"
for n in null zero full random urandom tty; do touch "$s/dev/$n"; mount --bind "/dev/$n" "$s/dev/$n"; done
ln -s "$folder/log" "$s/dev/log"
mount --move "$s/dev" /dev
findmnt -rn -o TARGET | while read -r t; do
  case $t in /proc|/proc/*|/dev|/dev/*|/tmp) continue;; *\\*) continue;; esac
  mount -o remount,bind,ro "$t"
done
exec unshare --user --map-root-user setpriv --no-new-privs --bounding-set=-all --inh-caps=-all --ambient-caps=-all "$@"
)SH";

class ServiceSandbox : public ServiceTest {
protected:
    PrivateLog systemLog{emulator.Folder() + "/log"};

    // Without capabilities even root reaches only what its permissions let
    // it, and the build may lie in a folder closed to it: the service runs
    // from a copy in the test's folder.
    std::string stagedService = emulator.Folder() + "/CantorCS";

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "needs root to set up the namespaces";
        ASSERT_TRUE(systemLog.IsOpen());
        ServiceProcess probe(emulator.Folder(), "/bin/true", {}, {}, Wrapper());
        if (probe.WaitForExit() != 0) GTEST_SKIP() << "the namespaces cannot be set up here: " << probe.Errors();
        std::filesystem::copy_file(CantorCSPath(), stagedService);
        std::filesystem::permissions(stagedService, std::filesystem::perms(0755));
    }

    std::vector<std::string> Wrapper() const {
        return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--net", "--ipc", "--uts", "sh", "-c", kSandboxScript,
                emulator.Folder()};
    }

    static std::string StatusField(pid_t pid, const std::string &field) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
        return "";
    }
    static std::string Namespace(const std::string &pid, const char *kind) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + pid + "/ns/" + kind, error).string();
    }
};

TEST_F(ServiceSandbox, RestoresReEnumeratesLogsAndStopsOnSigint) {
    SaveValues(3, -4, 5);
    auto held = emulator.Plug({.driver = "none"});
    emulator.Fault(held, "reenumerate-fails");
    ServiceProcess service(emulator.Folder(), stagedService, {}, Environment(), Wrapper());
    ASSERT_TRUE(WaitForCalls(held, "reenumerate")) << service.Errors();
    // The restrictions are in force in the service itself.
    const std::string pid = std::to_string(service.Pid());
    EXPECT_EQ(StatusField(service.Pid(), "NoNewPrivs"), "1");
    EXPECT_EQ(StatusField(service.Pid(), "CapEff"), "0000000000000000");
    EXPECT_EQ(StatusField(service.Pid(), "CapBnd"), "0000000000000000");
    for (const char *kind : {"mnt", "net", "ipc", "uts", "user"}) EXPECT_NE(Namespace(pid, kind), Namespace("self", kind)) << kind;

    auto cantor = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(cantor)) << service.Errors();
    auto mixer = emulator.GetMixer(cantor);
    EXPECT_EQ(mixer.inputGain, 3);
    EXPECT_EQ(mixer.outputVolume, -4);
    EXPECT_EQ(mixer.monitorMix, 5);

    std::vector<std::string> messages;
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] {
        auto more = systemLog.Messages();
        messages.insert(messages.end(), more.begin(), more.end());
        return messages.size() >= 2;
    })) << service.Errors();
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0) << service.Errors();
    ASSERT_EQ(messages.size(), 2u) << "the message and its cause";
    EXPECT_NE(messages[0].find("Unable to obtain access to Rapidline USB device."), std::string::npos) << messages[0];
}

// The same set-up around a probe: only the private /tmp can be written, and
// what is written there stays out of the real one.
TEST_F(ServiceSandbox, OnlyThePrivateTmpIsWritable) {
    const std::string probe = "/tmp/" + std::filesystem::path(emulator.Folder()).filename().string() + "-probe";
    struct Case {
        std::string path;
        bool writable;
    };
    const std::vector<Case> cases = {{probe, true}, {emulator.Folder() + "/probe", false}, {settingsRoot + "/probe", false},
                                     {"/var/tmp/cantor-probe", false}, {"/run/cantor-probe", false}};
    std::string script;
    for (const auto &c : cases) script += "if touch '" + c.path + "' 2>/dev/null; then echo yes; else echo no; fi; ";
    std::filesystem::create_directories(settingsRoot);
    ServiceProcess shell(emulator.Folder(), "/bin/sh", {"-c", script}, {}, Wrapper());
    ASSERT_EQ(shell.WaitForExit(), 0) << shell.Errors();
    std::istringstream answers(shell.Output());
    for (const auto &c : cases) {
        std::string answer;
        answers >> answer;
        EXPECT_EQ(answer, c.writable ? "yes" : "no") << c.path;
    }
    EXPECT_FALSE(std::filesystem::exists(probe)) << "the private /tmp wrote through to the real one";
}

// The unit's system-call filter, address families and memory rule cannot be
// applied here without the service manager; a trace of a whole run (restore,
// failed re-enumeration with its log line, SIGINT) shows what they would
// have refused.
class ServiceTrace : public ServiceTest {
protected:
    // The names a filter entry stands for: a group expanded, nested groups too.
    static std::set<std::string> SystemCalls(const std::string &entry) {
        if (entry.empty() || entry[0] != '@') return {entry};
        int status = 0;
        std::istringstream lines(RunShell("systemd-analyze syscall-filter --no-pager '" + entry + "'", &status));
        std::set<std::string> names;
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("    ", 0) != 0) continue;
            std::string name = line.substr(line.find_first_not_of(' '));
            if (name.empty() || name[0] == '#') continue;
            auto more = SystemCalls(name);
            names.insert(more.begin(), more.end());
        }
        return names;
    }
    // Allowed: the union of the positive SystemCallFilter= lines, less the
    // entries of the negated ones.
    static std::set<std::string> AllowedByUnit() {
        std::ifstream unit(CANTOR_CS_UNIT_TEMPLATE);
        std::set<std::string> allowed, denied;
        std::string line;
        while (std::getline(unit, line)) {
            if (line.rfind("SystemCallFilter=", 0) != 0) continue;
            std::string value = line.substr(std::strlen("SystemCallFilter="));
            const bool negated = !value.empty() && value[0] == '~';
            std::istringstream entries(negated ? value.substr(1) : value);
            std::string entry;
            while (entries >> entry)
                for (const auto &name : SystemCalls(entry)) (negated ? denied : allowed).insert(name);
        }
        for (const auto &name : denied) allowed.erase(name);
        return allowed;
    }
    static pid_t ChildOf(pid_t pid) {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t child = -1;
        children >> child;
        return child;
    }
};

TEST_F(ServiceTrace, AWholeRunStaysInsideTheUnitsFilters) {
    int status = 0;
    RunShell("test -x /usr/bin/strace && command -v systemd-analyze", &status);
    if (status != 0) GTEST_SKIP() << "needs strace and systemd-analyze (Debian packages strace and systemd)";
    const auto allowed = AllowedByUnit();
    ASSERT_GT(allowed.size(), 100u) << "the unit's filter was not read";

    SaveValues(1, 2, 3);
    auto held = emulator.Plug({.driver = "none"});
    emulator.Fault(held, "reenumerate-fails");
    const std::string trace = emulator.Folder() + "/trace";
    auto environment = Environment();
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");  // the leak checker cannot run under a tracer
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, environment, {"/usr/bin/strace", "-f", "-qq", "-o", trace});
    // Traced, every system call stops the service twice: a whole run took up
    // to 4 s of a loaded machine's time.
    const auto traced = std::chrono::seconds(60);
    auto cantor = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(cantor, 1, traced)) << service.Errors();
    // The re-enumeration runs on a thread of the held Cantor's own: the other
    // Cantor's restore can come first.
    ASSERT_TRUE(WaitForCalls(held, "reenumerate", 1, traced)) << service.Errors();
    ASSERT_EQ(Count(held, "reenumerate"), 1u);
    emulator.Unplug(cantor);
    pid_t tracee = -1;
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return (tracee = ChildOf(service.Pid())) > 0; }));
    kill(tracee, SIGINT);  // strace itself does not pass it on
    ASSERT_EQ(service.WaitForExit(traced), 0) << service.Errors();

    std::ifstream lines(trace);
    std::string line;
    std::set<std::string> used, refused;
    while (std::getline(lines, line)) {
        // "PID name(arguments...": resumed calls, signals and exits are skipped.
        std::istringstream words(line);
        std::string pid, rest;
        words >> pid >> rest;
        const auto paren = rest.find('(');
        if (paren == std::string::npos || paren == 0 || !std::isalpha(static_cast<unsigned char>(rest[0]))) continue;
        const std::string name = rest.substr(0, paren);
        used.insert(name);
        if (!allowed.count(name)) refused.insert(name);
        if (name == "socket") {
            EXPECT_NE(line.find("socket(AF_UNIX,"), std::string::npos) << "a socket of another family: " << line;
        }
        if (name == "mmap" || name == "mprotect") {
            const bool writable = line.find("PROT_WRITE") != std::string::npos, executable = line.find("PROT_EXEC") != std::string::npos;
            EXPECT_FALSE(writable && executable) << "memory both writable and executable: " << line;
        }
    }
    EXPECT_TRUE(used.count("connect") && used.count("clone3") + used.count("clone")) << "the trace holds no run";
    std::string names;
    for (const auto &name : refused) names += " " + name;
    EXPECT_TRUE(refused.empty()) << "system calls outside the unit's filter:" << names;
}

}  // namespace
