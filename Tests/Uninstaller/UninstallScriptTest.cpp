// The root uninstall script, run directly as root on a laid-out prefix: it
// runs the installed settings tool and removes listed files only through
// folders nobody but root can change; anything else stays, with a log line.
#include <ProgramRun.h>
#include <TestFiles.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kDaemon = 1;  // an account every Debian system has

using TestSupport::ReadFile;

// The stream is a temporary, so the file is closed at the end of its own statement: the text is on
// disk before the mode is set, and a script written here can be run at once. The mode goes through
// a chmod, which the umask does not cut down. An existing file is replaced, which lets a test
// write the manifest of a finished layout again.
void WriteText(const std::string &path, const std::string &text, fs::perms mode = fs::perms(0644)) {
    // Missing parents take their mode from the umask set in SetUp and belong to root, so each
    // folder of a layout starts out as root's alone.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

// Each test lays its prefixes out in a folder of its own (tests run side by side).
std::string sTestDir;

class UninstallScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs.
        if (geteuid() != 0) GTEST_SKIP() << "the script runs as root and checks for root's folders";
        // With 022 new folders come out as 0755. Under a looser umask such as 002 they would be
        // 0775, and the script would keep files in the cases that expect them removed.
        umask(022);
        sTestDir = std::string(SCRIPT_TEST_DIR) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an interrupted run may have left; an old calls file would otherwise be
        // appended to and break the exact comparisons.
        fs::remove_all(sTestDir);
        fs::create_directories(sTestDir);
        fs::permissions(sTestDir, fs::perms(0755));
    }
    void TearDown() override {
        // The name is still empty when SetUp skipped before setting it.
        if (!sTestDir.empty()) fs::remove_all(sTestDir);
    }
};

// A prefix with the bundle, the settings tool (a stand-in that notes each
// call) and one data file, all listed in the manifest.
struct Layout {
    std::string base, prefix, resources, tool, data, calls;
    explicit Layout(const std::string &name) {
        base = sTestDir + "/" + name;
        prefix = base + "/prefix";
        resources = prefix + "/lib/cantor/Uninstaller.app/Contents/Resources";
        tool = prefix + "/bin/cantor-defaults";
        data = prefix + "/share/cantor/data.txt";
        calls = base + "/calls";
        // A copy of the real script goes into the bundle, because it is run from there, beside the
        // manifest and the paths file it works from.
        WriteText(resources + "/uninstall.ss", ReadFile(UNINSTALL_SCRIPT), fs::perms(0755));
        WriteText(tool,
                  "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n"
                  "[ \"$1\" = path ] && echo \"$CANTOR_FOLDER_ROOT/settings.plist\"\nexit 0\n",
                  fs::perms(0755));
        WriteText(data, "data\n");
        WriteText(resources + "/uninstall-manifest.txt", tool + "\n" + data + "\n");
        // The folder root named here is what the tests expect back through the tool: base/settings
        // leads to base/settings/settings.plist in the log.
        WriteText(resources + "/uninstall-paths.txt", "prefix=" + prefix + "\nfolder-root=" + base + "/settings\n");
    }
};

TEST_F(UninstallScriptTest, RunsAndRemovesOnlyThroughRootOnlyFolders) {
    const struct {
        const char *name;
        std::function<void(Layout &)> change;
        // Running the tool and removing it are judged apart. With the tool owned by another
        // account toolRuns is false, yet kept is empty: the file is not run as root, but it is
        // still deleted, as its folders are root's alone. The status is 3 all the same, because
        // the settings key stays.
        bool toolRuns;
        std::vector<std::pair<std::string, std::string>> kept;  // file, the entry the log names (relative)
    } cases[] = {
        {"root's folders only", [](Layout &) {}, true, {}},
        {"bin writable by the group",
         [](Layout &l) { fs::permissions(l.prefix + "/bin", fs::perms(0775)); },
         false,
         {{"bin/cantor-defaults", "bin"}}},
        {"tool owned by another account",
         [](Layout &l) { ASSERT_EQ(lchown(l.tool.c_str(), kDaemon, kDaemon), 0); },
         false,
         {}},
        {"prefix owned by another account",
         [](Layout &l) { ASSERT_EQ(lchown(l.prefix.c_str(), kDaemon, kDaemon), 0); },
         false,
         {{"bin/cantor-defaults", ""}, {"share/cantor/data.txt", ""}}},
        {"data folder writable by others",
         [](Layout &l) { fs::permissions(l.prefix + "/share/cantor", fs::perms(0757)); },
         true,
         {{"share/cantor/data.txt", "share/cantor"}}},
        {"data folder swapped for a link",
         [](Layout &l) {
             // The file stays reachable under its listed path through the link, so the existence
             // check below still finds it. What the log has to name is the link itself,
             // share/cantor, though the folder behind it is still root's.
             fs::rename(l.prefix + "/share/cantor", l.base + "/elsewhere");
             fs::create_directory_symlink(l.base + "/elsewhere", l.prefix + "/share/cantor");
         },
         true,
         {{"share/cantor/data.txt", "share/cantor"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case names its folder, "0" for the first, so no case sees files or
        // calls of the one before.
        Layout layout(std::to_string(&c - cases));
        c.change(layout);
        TestSupport::ProgramOutcome run = TestSupport::RunProgram({layout.resources + "/uninstall.ss"});
        const std::string describe = run.out + "\n--- stderr\n" + run.err;
        // Anything kept, the settings key included, is told by status 3.
        ASSERT_EQ(run.exitStatus, c.kept.empty() && c.toolRuns ? 0 : 3) << describe;
        EXPECT_NE(run.out.find("uninstall.ss: done: removed "), std::string::npos) << describe;

        const std::string calls = ReadFile(layout.calls);
        const std::string settings = layout.base + "/settings/settings.plist";
        if (c.toolRuns) {
            // The exact text fixes the order as well: the tool is asked for the settings path
            // first, then told to delete the key, and nothing else is called.
            EXPECT_EQ(calls, "path\ndelete CFBundleShortVersionString\n");
            EXPECT_NE(run.out.find("removed CFBundleShortVersionString from " + settings + "\n"), std::string::npos) << describe;
        } else {
            EXPECT_EQ(calls, "");
            EXPECT_NE(run.out.find("skipped removing CFBundleShortVersionString: "), std::string::npos) << describe;
            EXPECT_NE(run.out.find(" so " + layout.tool + " is not run\n"), std::string::npos) << describe;
        }

        std::vector<std::string> kept;
        for (const auto &[file, culprit] : c.kept) {
            const std::string path = layout.prefix + "/" + file;
            // An empty culprit stands for the prefix itself. With the prefix owned by another
            // account both files are kept and both log lines name the prefix, not the nearer bin
            // or share/cantor.
            const std::string entry = culprit.empty() ? layout.prefix : layout.prefix + "/" + culprit;
            kept.push_back(path);
            EXPECT_TRUE(fs::exists(path)) << path;
            EXPECT_NE(run.out.find("kept " + path + ": " + entry + " is not root's alone\n"), std::string::npos) << describe;
            EXPECT_EQ(run.out.find("removed " + path + "\n"), std::string::npos) << describe;
        }
        // Whatever the case does not list as kept must be gone and logged, so each of the two
        // manifest entries is checked one way or the other.
        for (const std::string &path : {layout.tool, layout.data}) {
            if (std::find(kept.begin(), kept.end(), path) != kept.end()) continue;
            // symlink_status does not follow links, so even a dangling link left at the path would
            // count as still there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
            EXPECT_NE(run.out.find("removed " + path + "\n"), std::string::npos) << describe;
        }
    }
}

// Each listed name is read whole, whatever it holds; what is missing says
// so; a file the package manager owns stays with the package's name.
TEST_F(UninstallScriptTest, EveryListedItemEndsRemovedKeptOrAlreadyGone) {
    Layout layout("outcomes");
    // The name holds a real newline, a backslash and a tab. In the manifest the first two are
    // written as two characters each, while the tab stands as it is; the log is expected to show
    // the name unescaped.
    const std::string odd = layout.prefix + "/share/cantor/two\nlines \\ and\tmore";
    const std::string missing = layout.prefix + "/share/cantor/missing.txt";
    const std::string packaged = layout.prefix + "/share/cantor/packaged.txt";
    WriteText(odd, "odd\n");
    WriteText(packaged, "packaged\n");
    // The manifest as the install step writes it: backslash and newline escaped.
    WriteText(layout.resources + "/uninstall-manifest.txt", layout.tool + "\n" + layout.data + "\n" + layout.prefix +
                                                                "/share/cantor/two\\nlines \\\\ and\tmore\n" + missing + "\n" +
                                                                packaged + "\n");
    // The package manager, as dpkg-query -S answers, knows one of them.
    const std::string bin = layout.base + "/fake-bin";
    // Both "-S PATH" and "-S -- PATH" are understood: the shift drops one word, so that $2 is the
    // path either way. Any other question ends with status 1, the script's own path included, so
    // this does not count as a packaged install and the files are handled one by one.
    WriteText(bin + "/dpkg-query",
              "#!/bin/sh\n[ \"$2\" = --  ] && shift\n[ \"$2\" = '" + packaged + "' ] && echo \"cantor-extra: $2\" && exit 0\n"
              "echo \"dpkg-query: no path found matching pattern $2\" >&2\nexit 1\n",
              fs::perms(0755));
    // The fake is found only because its folder comes first in PATH; the system folders after it
    // supply the ordinary commands.
    TestSupport::ProgramOutcome run =
        TestSupport::RunProgram({"/usr/bin/env", "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin", layout.resources + "/uninstall.ss"});
    const std::string describe = run.out + "\n--- stderr\n" + run.err;
    EXPECT_EQ(run.exitStatus, 3) << describe;
    EXPECT_FALSE(fs::exists(odd)) << describe;
    EXPECT_NE(run.out.find("removed " + odd + "\n"), std::string::npos) << describe;
    EXPECT_NE(run.out.find("already gone: " + missing + "\n"), std::string::npos) << describe;
    EXPECT_TRUE(fs::exists(packaged));
    EXPECT_NE(run.out.find("kept " + packaged + ": it belongs to the package cantor-extra\n"), std::string::npos) << describe;
    // The counts add up to the five manifest lines: the tool, the data file and the odd name
    // removed, the packaged file kept, the missing one already gone. The settings key is not
    // counted.
    EXPECT_NE(run.out.find("uninstall.ss: done: removed 3, kept 1, already gone 1\n"), std::string::npos) << describe;
}

// The listing changes nothing and needs no privileges: as another account
// it says what a run would do.
TEST_F(UninstallScriptTest, TheListingSaysWhatARunWouldDoAndChangesNothing) {
    Layout layout("listing");
    const std::string missing = layout.prefix + "/share/cantor/missing.txt";
    WriteText(layout.resources + "/uninstall-manifest.txt", layout.tool + "\n" + layout.data + "\n" + missing + "\n");
    // Others may now write to the folder, so the listing must foresee that the data file is kept,
    // while the tool in bin would go.
    fs::permissions(layout.prefix + "/share/cantor", fs::perms(0757));
    // The other account has to pass through these folders to reach the script.
    for (const std::string &dir : {sTestDir, layout.base}) fs::permissions(dir, fs::perms(0755));
    TestSupport::ProgramOutcome run = TestSupport::RunProgram(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(kDaemon), "--regid=" + std::to_string(kDaemon), "--clear-groups",
         layout.resources + "/uninstall.ss", "--list"});
    const std::string describe = run.out + "\n--- stderr\n" + run.err;
    // Unlike a real run, which answers 3 when something is kept, a listing that foresees a kept
    // file still ends with 0.
    EXPECT_EQ(run.exitStatus, 0) << describe;
    EXPECT_NE(run.out.find("would remove CFBundleShortVersionString from the shared settings file\n"), std::string::npos) << describe;
    EXPECT_NE(run.out.find("would remove " + layout.tool + "\n"), std::string::npos) << describe;
    EXPECT_NE(run.out.find("would keep " + layout.data + ": " + layout.prefix + "/share/cantor is not root's alone\n"), std::string::npos)
        << describe;
    EXPECT_NE(run.out.find("already gone: " + missing + "\n"), std::string::npos) << describe;
    EXPECT_NE(run.out.find("uninstall.ss: would remove 1, keep 1, already gone 1\n"), std::string::npos) << describe;
    EXPECT_EQ(run.out.find("running as uid"), std::string::npos) << describe;
    EXPECT_TRUE(fs::exists(layout.tool));
    EXPECT_TRUE(fs::exists(layout.data));
    EXPECT_EQ(ReadFile(layout.calls), "");
}

// Installed from Debian packages, the package manager removes every package
// of ours (built from the uninstaller's source) that owns a listed file; the
// script deletes none of their files itself and leaves the units to the
// packages' own scripts (a unit disabled by hand stays disabled when the
// packages come back). The listing names them and what goes with them.
TEST_F(UninstallScriptTest, APackagedInstallIsRemovedThroughThePackageManager) {
    const struct {
        const char *name;
        bool packageManagerWorks;
    } cases[] = {{"removed", true}, {"the package manager fails", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout(std::string("packaged-") + (c.packageManagerWorks ? "removed" : "kept"));
        // These two must not lead to a package being removed: one belongs to a package with
        // another source, and the other yields only diversion lines, whose text before the colon
        // is not a package name.
        const std::string foreign = layout.prefix + "/share/cantor/foreign.txt", diverted = layout.prefix + "/share/cantor/diverted.txt";
        WriteText(foreign, "foreign\n");
        WriteText(diverted, "diverted\n");
        WriteText(layout.resources + "/uninstall-manifest.txt",
                  layout.tool + "\n" + layout.data + "\n" + foreign + "\n" + diverted + "\n");
        const std::string bin = layout.base + "/fake-bin", calls = layout.base + "/package-manager-calls";
        // dpkg-query as it answers: owners by path ("A, B: PATH" for a shared
        // one), diversions, and each package's source.
        WriteText(bin + "/dpkg-query",
                  "#!/bin/sh\n"
                  "if [ \"$1\" = -W ]; then\n"
                  "  case \"$4\" in cantor|cantor-gui|cantor-machine) echo cantor ;; other) echo other ;; *) exit 1 ;; esac\n"
                  "  exit 0\n"
                  "fi\n"
                  "shift; [ \"$1\" = -- ] && shift\n"
                  "for p; do case \"$p\" in\n"
                  "  */uninstall.ss) echo \"cantor-gui: $p\" ;;\n"
                  "  */bin/cantor-defaults) echo \"cantor: $p\" ;;\n"
                  "  */data.txt) echo \"other, cantor-machine: $p\" ;;\n"
                  "  */foreign.txt) echo \"other: $p\" ;;\n"
                  "  */diverted.txt) echo \"diversion by other from: $p\"; echo \"diversion by other to: $p.real\" ;;\n"
                  "  *) echo \"dpkg-query: no path found matching pattern $p\" >&2 ;;\n"
                  "esac; done\n",
                  fs::perms(0755));
        const std::string status = c.packageManagerWorks ? "0" : "100";
        // For a simulation the shift drops "-s remove", and each remaining name is echoed as a
        // removal, plus cantor-emulator, which nobody asked for: that is how a dependent package
        // shows up. The simulation succeeds in both cases; only the real removal ends with the
        // chosen status.
        WriteText(bin + "/apt-get",
                  "#!/bin/sh\necho \"apt-get $*\" >> '" + calls + "'\n"
                  "if [ \"$1\" = -s ]; then shift 2; for p; do echo \"Remv $p [1.9.1]\"; done; echo 'Remv cantor-emulator [1.9.1]'; exit 0; fi\n"
                  "echo 'Removing cantor ...'\nexit " + status + "\n",
                  fs::perms(0755));
        // It shares the status of apt-get, so in the failing case the second attempt fails too.
        WriteText(bin + "/dpkg", "#!/bin/sh\necho \"dpkg $*\" >> '" + calls + "'\nexit " + status + "\n", fs::perms(0755));
        // systemd knows the service by a listed unit: only the packages may stop it.
        WriteText(bin + "/systemctl",
                  "#!/bin/sh\necho \"systemctl $*\" >> '" + calls + "'\n[ \"$1\" = show ] && echo '" + layout.data + "'\nexit 0\n",
                  fs::perms(0755));
        const std::string path = "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin";
        // The owners come from the script (cantor-gui), the tool (cantor) and the data file
        // (cantor-machine). The data file's other owner, "other", drops out because its source is
        // not cantor.
        const std::string packages = "cantor cantor-gui cantor-machine";

        TestSupport::ProgramOutcome listing = TestSupport::RunProgram({"/usr/bin/env", path, layout.resources + "/uninstall.ss", "--list"});
        const std::string listed = listing.out + "\n--- stderr\n" + listing.err;
        EXPECT_EQ(listing.exitStatus, 0) << listed;
        EXPECT_NE(listing.out.find("installed from the Debian packages " + packages + ": they are removed through the package manager\n"
                                   "would remove the packages " + packages + " (apt-get remove " + packages + ")\n"
                                   "would also remove the package cantor-emulator: it depends on them\n"),
                  std::string::npos)
            << listed;
        // All the fakes but dpkg-query write to this one file, so the exact match also shows that
        // the listing called neither dpkg nor systemctl.
        EXPECT_EQ(ReadFile(calls), "apt-get -s remove " + packages + "\n");
        // The real run below uses the same layout and must start with an empty record.
        fs::remove(calls);

        TestSupport::ProgramOutcome run = TestSupport::RunProgram({"/usr/bin/env", path, layout.resources + "/uninstall.ss"});
        const std::string describe = run.out + "\n--- stderr\n" + run.err;
        if (c.packageManagerWorks) {
            EXPECT_EQ(run.exitStatus, 0) << describe;
            EXPECT_EQ(ReadFile(calls), "apt-get remove -y " + packages + "\n");
            // The output of the package manager is passed on ahead of the script's own lines. The
            // 3 counts the packages, not the four files in the manifest.
            EXPECT_NE(run.out.find("Removing cantor ...\nremoved the packages " + packages + "\n"
                                   "uninstall.ss: done: removed 3, kept 0, already gone 0\n"),
                      std::string::npos)
                << describe;
        } else {
            EXPECT_EQ(run.exitStatus, 3) << describe;
            // When apt-get fails, dpkg is tried once with the same packages; only after both have
            // failed are the packages reported as kept.
            EXPECT_EQ(ReadFile(calls), "apt-get remove -y " + packages + "\ndpkg --remove " + packages + "\n");
            EXPECT_NE(run.out.find("kept the packages " + packages + ": the package manager could not remove them\n"
                                   "uninstall.ss: done: removed 0, kept 3, already gone 0\n"),
                      std::string::npos)
                << describe;
        }
        // The fake package managers delete nothing, so after a reported success as well every file
        // must still be there; one that is gone was deleted by the script itself.
        for (const std::string &file : {layout.tool, layout.data, foreign, diverted}) EXPECT_TRUE(fs::exists(file)) << file;
    }
}

}  // namespace
