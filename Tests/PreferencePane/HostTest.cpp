// The host program, run for real with the built bundle and damaged copies.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "PaneTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Runs the built host as a child process, with its files in the fixture's temporary folder, and
// checks what it leaves behind: an exit code, two output streams and files. RunHost goes through a
// shell and fills a HostRun; the SIGTERM test spawns the host directly, as it needs the process
// id. Replace damages bundle copies before the host sees them. status stays -1 when no exit code
// was obtained, so a check against 0 fails then.
struct HostRun {
    int status = -1;
    std::string out, err;
};

// The arguments go to the shell in single quotes, so one may hold a space but not a quote
// character; the host's path and the folder go in bare and must have no spaces. Standard error
// goes to a file because popen hands back one stream.
HostRun RunHost(const std::vector<std::string> &args, const std::string &folder) {
    std::string command = std::string(CANTOR_PREFERENCES_HOST) + " --no-standard-folders";
    for (const auto &a : args) command += " '" + a + "'";
    command += " 2>" + folder + "/host.err";
    HostRun run;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
    // pclose waits for the end of the command, so host.err is complete when it is read below.
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(folder + "/host.err");
    // Only the host's own lines (Qt may add notes of its own).
    for (std::string line; std::getline(err, line);)
        if (line.rfind("cantor-preferences: ", 0) == 0) run.err += line + "\n";
    return run;
}

void Replace(const fs::path &file, const std::string &from, const std::string &to) {
    std::string s = ReadFile(file);
    size_t at = s.find(from);
    // A damage that changed nothing would let its case test an intact bundle. ASSERT leaves this
    // helper with the file untouched, but not the test that called it.
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    std::ofstream(file, std::ios::trunc) << s;
}

}  // namespace

TEST_F(PaneTest, BadBundlesGiveOneLineErrorsAndTheHostGoesOnWithTheGoodOne) {
    fEmulator.Check({"kext", "remove"});
    fs::path folder = Root() + "/panes";
    fs::create_directories(folder);
    auto copy = [&](const char *name) {
        fs::path to = folder / name;
        fs::copy(PaneBundlePath(), to, fs::copy_options::recursive);
        return to;
    };
    fs::remove(copy("A-NoInfo.prefPane") / "Contents/Info.plist");
    Replace(copy("B-NoClass.prefPane") / "Contents/Info.plist", "<string>VeltoUsbCantorPreferencePane</string>",
            "<string>NoSuchPane</string>");
    fs::remove(copy("C-NoExecutable.prefPane") / "Contents/MacOS/CantorPane");
    Replace(copy("D-NoOutlet.prefPane") / "Contents/Resources/CantorPane.ui", "name=\"mVersions\"", "name=\"mSomethingElse\"");
    // Replace changes the first match, and CantorPane alone could match another key's value.
    // Taking in the key that follows pins the search to the value just before NSPrincipalClass.
    Replace(copy("E-NoInterface.prefPane") / "Contents/Info.plist", "<string>CantorPane</string>\n\t<key>NSPrincipalClass",
            "<string>Missing</string>\n\t<key>NSPrincipalClass");
    copy("F-Good.prefPane");

    HostRun run = RunHost({"--list", folder.string()}, Root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Cantor\n");
    EXPECT_EQ(run.err,
              "cantor-preferences: A-NoInfo.prefPane: no Contents/Info.plist\n"
              "cantor-preferences: B-NoClass.prefPane: its executable has no class NoSuchPane (the principal class)\n"
              "cantor-preferences: C-NoExecutable.prefPane: the executable Contents/MacOS/CantorPane is missing\n"
              "cantor-preferences: D-NoOutlet.prefPane: the interface file CantorPane.ui lacks the outlet mVersions\n"
              "cantor-preferences: E-NoInterface.prefPane: the interface file Missing.ui is missing\n");
}

TEST_F(PaneTest, TheHostRendersTheLoadedPaneToAPicture) {
    auto id = fEmulator.Plug({.rate = 48000});
    (void)id;
    std::string png = Root() + "/pane.png";
    HostRun run = RunHost({"--screenshot", png, PaneBundlePath()}, Root());
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream in(png, std::ios::binary);
    // Zeroed, so a missing picture compares as eight zero bytes rather than as leftover memory;
    // the length is given below because the array has no terminator.
    char magic[8] = {};
    in.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The pane ran in the host: it connected and saved its values at quit.
    EXPECT_FALSE(fEmulator.Calls(id, "call").empty());
    // 0 is what the device held. Before a save this reads as 16, as the SIGTERM test below shows,
    // so the value must have come from the device.
    EXPECT_EQ(SavedValue("Input Gain"), 0);
}

TEST_F(PaneTest, TheInstallStepLaysOutTheHostThePaneAndADesktopEntry) {
    std::string prefix = Root() + "/prefix";
    std::string command = "cmake --install '" CANTOR_BINARY_DIR "' --prefix '" + prefix + "' >'" + Root() + "/install.log' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(fs::exists(prefix + "/lib/cantor/PreferencePanes/CantorPane.prefPane/Contents/MacOS/CantorPane"));
    const std::string desktop = ReadFile(prefix + "/share/applications/cantor-preferences.desktop");
    // The entry must name the prefix given at install time; the newline in the search text rules
    // out anything after the program's path.
    EXPECT_NE(desktop.find("Exec=" + prefix + "/bin/cantor-preferences\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nIcon=cantor-preferences\n"), std::string::npos) << desktop;
    EXPECT_TRUE(fs::exists(prefix + "/share/icons/hicolor/scalable/apps/cantor-preferences.svg"));
    // The installed host finds the pane in its own prefix's pane folder.
    std::string list = "XDG_DATA_HOME='" + Root() + "/empty' '" + prefix + "/bin/cantor-preferences' --list 2>/dev/null";
    FILE *pipe = popen(list.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    std::string out;
    while (fgets(line, sizeof line, pipe)) out += line;
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(out, "Cantor\n");
}

// A session's logout sends SIGTERM: the host quits as at a close of its
// window, and the pane's last release saves the values it pulled.
TEST_F(PaneTest, TheHostSavesOnSigtermAsAtQuit) {
    auto id = fEmulator.Plug();
    // Each value differs from its default (16, 0 and -656), so the last checks cannot pass on
    // settings that were not saved.
    fEmulator.Set(id, {"input-gain=33", "output-volume=-8", "monitor-mix=-24"});
    std::string err = Root() + "/host-term.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string host = CANTOR_PREFERENCES_HOST, bundle = PaneBundlePath();
    std::vector<char *> argv = {host.data(), const_cast<char *>("--no-standard-folders"), bundle.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Once the pane has pulled the device's values (and its event loop runs).
    bool pulled = CantorTest::EmulatorFixture::WaitFor(
        [&] {
            // The emulator's call log shows how far the other process has come; the spaces keep
            // 1001 from matching inside a longer number.
            for (const auto &line : fEmulator.Calls(id, "call"))
                if (line.find(" selector=1001 ") != std::string::npos) return true;
            return false;
        },
        std::chrono::seconds(30));
    // EXPECT, not ASSERT: a failure must still reach the kill and the waitpid, or the host would
    // be left running.
    EXPECT_TRUE(pulled);
    EXPECT_EQ(SavedValue("Input Gain"), 16);  // not saved yet
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    // The saved values are read after the host has ended, as the save happens on its way out.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_EQ(SavedValue("Input Gain"), 33);
    EXPECT_EQ(SavedValue("Output Volume"), -8);
    EXPECT_EQ(SavedValue("Monitor Mix"), -24);
}
