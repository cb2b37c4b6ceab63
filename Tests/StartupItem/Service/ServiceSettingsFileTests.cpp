// The real CantorCS at an attach while the settings file is in a bad way:
// its lock held by another account for longer than the service waits, the
// file torn or not a property list. A file that exists but cannot be read
// never has the defaults (or anything else) pushed over the Cantor's values;
// a held lock neither stops nor falsifies the restore.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>

#include "CFPreferences_LockedFile.h"
#include "ServiceTestSupport.h"

namespace {

using namespace CantorTest;

const char kUnreadableLine[] = "CantorCS: The settings file could not be read (damaged); the Cantor keeps its values.";

struct FileFaultCase {
    const char *name;
    bool lockHeld;                                            // exclusively, by nobody, until the service has stopped
    std::function<std::string(const std::string &)> content;  // the file's content made from the saved one
    bool restored;                                            // the saved values reach the Cantor; otherwise it keeps its own
    const char *logLine;                                      // the one line on standard error, or none
};
void PrintTo(const FileFaultCase &c, std::ostream *os) { *os << c.name; }

std::string AsSaved(const std::string &saved) { return saved; }
std::string CutInTheMiddle(const std::string &saved) { return saved.substr(0, saved.size() / 2); }
std::string NotAPropertyList(const std::string &) { return "this is not a property list\n"; }

class ServiceSettingsFile : public ServiceTest, public ::testing::WithParamInterface<FileFaultCase> {
protected:
    std::string path = settingsRoot + "/var/lib/cantor/Shared/.config/com.velto.CantorUSB.plist";

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and another account";
    }

    // The file's lock is held by another process when this one cannot take it.
    bool LockIsHeld() const {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0) close(fd);
        return held;
    }
};

TEST_P(ServiceSettingsFile, ACantorIsRestoredOnlyFromAWholeFile) {
    const FileFaultCase &c = GetParam();
    SaveValues(5, -32, -100);
    std::string saved;
    {
        std::ifstream in(path, std::ios::binary);
        saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(saved.empty());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << c.content(saved);
    }
    // Any account can hold the lock of the file every account may write; the
    // fixture's folder becomes passable for it.
    ASSERT_EQ(chmod(emulator.Folder().c_str(), 0711), 0);
    std::optional<ServiceProcess> holder;
    if (c.lockHeld) {
        holder.emplace(emulator.Folder(), "/usr/bin/flock", std::vector<std::string>{"--exclusive", "--no-fork", path, "sleep", "3600"},
                       std::vector<std::string>{},
                       std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return LockIsHeld(); })) << holder->Errors();
    }

    auto id = emulator.Plug();
    emulator.Set(id, {"input-gain=1", "output-volume=2", "monitor-mix=3"});
    ServiceProcess service(emulator.Folder(), CantorCSTestClockPath(), {}, ClockEnvironment(), PrivateDev());
    const bool handled = EmulatorFixture::WaitFor([&] { return Restores(id) > 0 || ErrorLines(service, "CantorCS: ") > 0; },
                                                  std::chrono::seconds(20));
    if (!handled && !service.IsRunning()) GTEST_SKIP() << "no private mount namespace here: " << service.Errors();
    ASSERT_TRUE(handled) << "neither restored nor logged: " << service.Errors();
    // The attach is handled completely before SIGINT is.
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0) << service.Errors();
    if (holder) {
        EXPECT_TRUE(holder->IsRunning() && LockIsHeld()) << "the lock was held past the whole restore";
    }

    const MixerState expected = c.restored ? MixerState{5, -32, -100} : MixerState{1, 2, 3};
    const MixerState mixer = emulator.GetMixer(id);
    EXPECT_EQ(mixer.inputGain, expected.inputGain);
    EXPECT_EQ(mixer.outputVolume, expected.outputVolume);
    EXPECT_EQ(mixer.monitorMix, expected.monitorMix);
    EXPECT_EQ(Restores(id), c.restored ? 1u : 0u) << "nothing at all is sent for a file that cannot be read";
    EXPECT_EQ(ErrorLines(service, "CantorCS: "), c.logLine ? 1u : 0u) << service.Errors();
    if (c.logLine) {
        EXPECT_EQ(ErrorLines(service, c.logLine), 1u) << service.Errors();
    }
    // The lock is waited for once, its whole bounded wait, and never slept through here.
    EXPECT_EQ(Pauses().size(), c.lockHeld ? static_cast<std::size_t>(kCFPropertyFileLockAttempts) : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Service, ServiceSettingsFile,
    ::testing::Values(FileFaultCase{"HeldLock", true, AsSaved, true, nullptr},
                      FileFaultCase{"Torn", false, CutInTheMiddle, false, kUnreadableLine},
                      FileFaultCase{"Damaged", false, NotAPropertyList, false, kUnreadableLine},
                      FileFaultCase{"TornUnderAHeldLock", true, CutInTheMiddle, false, kUnreadableLine}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
