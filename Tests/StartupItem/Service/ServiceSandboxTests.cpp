// CantorCS under the restrictions of its unit, as far as they can be set up
// here without the service manager: no new privileges and no capabilities,
// its own user namespace mapping only root, no network, its own IPC and host
// name, a private /tmp and /dev (the pseudo devices and a log socket), and
// every other file system read-only.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ServiceTestSupport.h"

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

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "needs root to set up the namespaces";
        ASSERT_TRUE(systemLog.IsOpen());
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
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment(), Wrapper());
    if (!WaitForCalls(held, "reenumerate")) {
        if (!service.IsRunning()) GTEST_SKIP() << "the namespaces cannot be set up here: " << service.Errors();
        FAIL() << "no re-enumeration asked for";
    }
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

    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0) << service.Errors();
    auto messages = systemLog.Messages();
    ASSERT_EQ(messages.size(), 1u);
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

}  // namespace
