// cantor-defaults over a private settings folder: what each command prints,
// the one-line errors, and that an error changes nothing.
#include "SettingsFolderTest.h"

#include "CantorDefaults.h"
#include "HostilePropertyLists.h"
#include "VeltoUsbCantorPreferences.h"

#include <Clock/PlatformClock.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

namespace {

// What one run of the tool leaves behind: the value CantorDefaultsMain returned and the text of
// both streams. The texts are copies, so they outlive the stream buffers that Run frees, and a
// test can run another command before it looks at them.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class CantorDefaultsTest : public SettingsFolderTest {
protected:
    // Calls the tool's main function inside the test process, with memory streams in place of
    // standard output and standard error. The list is taken by value, so putting the program name
    // in front changes only this copy; tests list just the words after it.
    Outcome Run(std::vector<const char *> arguments) {
        arguments.insert(arguments.begin(), "cantor-defaults");
        char *outText = nullptr, *errText = nullptr;
        size_t outSize = 0, errSize = 0;
        FILE *out = open_memstream(&outText, &outSize);
        FILE *err = open_memstream(&errText, &errSize);
        int status = CantorDefaultsMain((int)arguments.size(), arguments.data(), out, err);
        // Both streams must be closed before their texts are read: open_memstream sets the buffer
        // pointer and size only on a flush or close. After that the buffers belong to this method,
        // which frees them once Outcome has its copies.
        fclose(out);
        fclose(err);
        Outcome outcome{status, outText, errText};
        free(outText);
        free(errText);
        return outcome;
    }
    std::string Path() const { return SettingsPath(kPrefAppName); }
    // Saves the three values as the pane would.
    void SaveDefaults() {
        // Loading through an object made without the read-only flag is what creates the file.
        // Other tests count on what it leaves: Input Gain 16, Monitor Mix -656, Output Volume 0,
        // and no version key.
        NSRef<VeltoUsbCantorPreferences> prefs(NSAlloc<VeltoUsbCantorPreferences>()->init());
        ASSERT_TRUE(prefs->LoadPreferences());
    }
    // The first newline has to be the last character, so "a\nb\n" fails, and so does a line
    // without an end. The empty check comes first because size() - 1 would wrap round to npos,
    // which is also what find answers for empty text. rfind from position 0 tests the prefix at
    // the start only.
    static bool IsOneLine(const std::string &text) {
        return !text.empty() && text.find('\n') == text.size() - 1 && text.rfind("cantor-defaults: ", 0) == 0;
    }
};

TEST_F(CantorDefaultsTest, PathNamesTheSettingsFile) {
    Outcome outcome = Run({"path"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, Path() + "\n");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(CantorDefaultsTest, ReadPrintsTheWholeFileInItsOrder) {
    SaveDefaults();
    Outcome outcome = Run({"read"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "{\n"
              "    \"Input Gain\" = 16;\n"
              "    \"Monitor Mix\" = -656;\n"
              "    \"Output Volume\" = 0;\n"
              "}\n");
}

TEST_F(CantorDefaultsTest, ReadShowsNestedValuesAndQuotesText) {
    // Written by hand because write takes only -int and -string, while this file also needs an
    // array, a boolean and data. List stands before Blob, so a listing sorted by key would fail.
    WriteFile(Path(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleShortVersionString</key><string>1.9 \"beta\"</string>"
              "<key>List</key><array><integer>1</integer><true/></array>"
              "<key>Blob</key><data>AAEC</data></dict></plist>\n");
    Outcome outcome = Run({"read"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Each nesting level adds four spaces, a true prints as 1 just like the integer beside it,
    // data prints as hex digits, and the quotes inside the text gain a backslash.
    EXPECT_EQ(outcome.out,
              "{\n"
              "    \"CFBundleShortVersionString\" = \"1.9 \\\"beta\\\"\";\n"
              "    \"List\" = (\n"
              "        1,\n"
              "        1\n"
              "    );\n"
              "    \"Blob\" = <000102>;\n"
              "}\n");
    // A value asked for by key prints bare, without the surrounding quotes and backslashes the
    // listing adds, so a script can use it directly.
    outcome = Run({"read", "CFBundleShortVersionString"});
    EXPECT_EQ(outcome.out, "1.9 \"beta\"\n");
}

TEST_F(CantorDefaultsTest, ReadKeyPrintsOneValue) {
    SaveDefaults();
    Outcome outcome = Run({"read", "Monitor Mix"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "-656\n");
}

TEST_F(CantorDefaultsTest, WriteStoresWhatTheMixerSettingsLoad) {
    SaveDefaults();
    EXPECT_EQ(Run({"write", "Monitor Mix", "-int", "-700"}).status, 0);
    // A leading plus sign is accepted and not stored as text: the value loads as 20 below.
    EXPECT_EQ(Run({"write", "Input Gain", "-int", "+20"}).status, 0);
    EXPECT_EQ(Run({"write", "CFBundleShortVersionString", "-string", "1.9.1"}).status, 0);
    NSRef<VeltoUsbCantorPreferences> prefs(NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true));
    EXPECT_TRUE(prefs->LoadPreferences());
    // The values come back through the mixer's own settings object, so the tool and the mixer must
    // agree on key names and number type. Index 2 answers what was stored under Monitor Mix, index
    // 0 what was stored under Input Gain.
    EXPECT_EQ(prefs->GetVolume(2), -700);
    EXPECT_EQ(prefs->GetVolume(0), 20);
    EXPECT_EQ(Run({"read", "CFBundleShortVersionString"}).out, "1.9.1\n");
    // Saving must keep the file readable and writable for every account, even after three writes.
    EXPECT_EQ(ModeOf(Path()), (mode_t)0666);
}

TEST_F(CantorDefaultsTest, WriteCreatesAMissingFile) {
    // No SaveDefaults here: write is the command that may start from nothing. The listing shows
    // that it stores the given key alone and does not fill in the other mixer values.
    EXPECT_EQ(Run({"write", "Output Volume", "-int", "-32"}).status, 0);
    EXPECT_EQ(Run({"read"}).out, "{\n    \"Output Volume\" = -32;\n}\n");
}

TEST_F(CantorDefaultsTest, DeleteRemovesOneKey) {
    SaveDefaults();
    EXPECT_EQ(Run({"delete", "Input Gain"}).status, 0);
    EXPECT_EQ(Run({"read"}).out, "{\n    \"Monitor Mix\" = -656;\n    \"Output Volume\" = 0;\n}\n");
}

// Every error is one line on standard error, a non-zero status, and the file
// exactly as it was.
struct ErrorCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold only
    // characters GoogleTest accepts there.
    const char *name;
    std::vector<const char *> arguments;
    // 2 for a command line that is not well formed (command, operand count or type flag), 1 for a
    // well-formed one that cannot be carried out.
    int status;
    const char *message;  // a part of the line
};

// Adds the parameter to the existing fixture, so each case runs with the same helpers and a set-up
// of its own. WithParamInterface is used since the fixture is already a GoogleTest class.
class CantorDefaultsErrorTest : public CantorDefaultsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CantorDefaultsErrorTest, ReportsOneLineAndChangesNothing) {
    // A file has to exist first, or the comparison at the end would have no content to protect.
    SaveDefaults();
    const std::string before = ReadFile(Path());
    Outcome outcome = Run(GetParam().arguments);
    EXPECT_EQ(outcome.status, GetParam().status);
    EXPECT_TRUE(IsOneLine(outcome.err)) << outcome.err;
    EXPECT_NE(outcome.err.find(GetParam().message), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(ReadFile(Path()), before);
}

// Neighbouring cases draw fine lines. Keys are matched by case, so "input gain" is unknown, while
// the version key is known but not set. 40000 and -32769 parse and then fall outside the range
// (-32769 is one below the 16-bit minimum), but twenty nines do not fit 64 bits and count as no
// integer at all. A flag the tool does not know gives 2; a known flag that does not suit the key
// gives 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, CantorDefaultsErrorTest,
    ::testing::Values(
        ErrorCase{"NoCommand", {}, 2, "usage:"},
        ErrorCase{"UnknownCommand", {"remove", "Input Gain"}, 2, "unknown command \"remove\""},
        ErrorCase{"ExtraOperand", {"path", "now"}, 2, "usage:"},
        ErrorCase{"WriteWithoutValue", {"write", "Input Gain", "-int"}, 2, "usage:"},
        ErrorCase{"ReadUnknownKey", {"read", "Volume"}, 1, "unknown key \"Volume\""},
        ErrorCase{"WriteUnknownKey", {"write", "input gain", "-int", "3"}, 1, "unknown key \"input gain\""},
        ErrorCase{"DeleteUnknownKey", {"delete", "Gain"}, 1, "unknown key \"Gain\""},
        ErrorCase{"DeleteKeyNotSet", {"delete", "CFBundleShortVersionString"}, 1, "is not set"},
        ErrorCase{"ReadKeyNotSet", {"read", "CFBundleShortVersionString"}, 1, "is not set"},
        ErrorCase{"NotANumber", {"write", "Input Gain", "-int", "loud"}, 1, "\"loud\" is not an integer"},
        ErrorCase{"TrailingText", {"write", "Input Gain", "-int", "12dB"}, 1, "is not an integer"},
        ErrorCase{"EmptyNumber", {"write", "Input Gain", "-int", ""}, 1, "is not an integer"},
        ErrorCase{"NumberTooLarge", {"write", "Output Volume", "-int", "40000"}, 1, "outside"},
        ErrorCase{"NumberTooSmall", {"write", "Monitor Mix", "-int", "-32769"}, 1, "outside"},
        ErrorCase{"NumberOverflows", {"write", "Monitor Mix", "-int", "99999999999999999999"}, 1, "is not an integer"},
        ErrorCase{"TextForAMixerValue", {"write", "Input Gain", "-string", "16"}, 1, "use -int"},
        ErrorCase{"NumberForText", {"write", "CFBundleShortVersionString", "-int", "1"}, 1, "use -string"},
        ErrorCase{"UnknownType", {"write", "Input Gain", "-float", "1.5"}, 2, "use -int or -string"},
        ErrorCase{"ControlCharacterInText", {"write", "CFBundleShortVersionString", "-string", "1.9\x01"}, 1, "control character"}),
    [](const ::testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

TEST_F(CantorDefaultsTest, MissingFileIsAnErrorForReadAndDelete) {
    // write is left out because it creates a missing file; the check after the loop shows that
    // these commands do not.
    for (auto arguments : std::vector<std::vector<const char *>>{{"read"}, {"read", "Input Gain"}, {"delete", "Input Gain"}}) {
        Outcome outcome = Run(arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(IsOneLine(outcome.err)) << outcome.err;
        EXPECT_NE(outcome.err.find("no settings file"), std::string::npos) << outcome.err;
    }
    EXPECT_FALSE(Exists(Path()));
}

TEST_F(CantorDefaultsTest, UnusableFilesAreReportedAndLeftAlone) {
    const struct {
        const char *content;
        const char *message;
    } cases[] = {
        {"not a property list", "is not a property list"},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "does not hold a dictionary"},
    };
    // The first content does not parse, the second parses but has an array at its top. Even write
    // must refuse both and not start afresh over them, so the bytes are compared after every
    // command.
    for (const auto &c : cases) {
        WriteFile(Path(), c.content);
        for (auto arguments : std::vector<std::vector<const char *>>{
                 {"read"}, {"write", "Input Gain", "-int", "1"}, {"delete", "Input Gain"}}) {
            Outcome outcome = Run(arguments);
            EXPECT_EQ(outcome.status, 1);
            EXPECT_TRUE(IsOneLine(outcome.err)) << outcome.err;
            EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
            EXPECT_EQ(ReadFile(Path()), c.content);
        }
    }
    // The name must be free first, since symlink fails where an entry already exists.
    unlink(Path().c_str());
    ASSERT_EQ(symlink("/etc/hostname", Path().c_str()), 0);
    Outcome outcome = Run({"write", "Input Gain", "-int", "1"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("symbolic link"), std::string::npos) << outcome.err;
}

// A write that fails says why and leaves nothing it made behind.
TEST_F(CantorDefaultsTest, AFailedWriteNamesItsCauseAndKeepsNothingItMade) {
    SaveDefaults();
    const std::string before = ReadFile(Path());
    // A flock lock belongs to the open file, not to the process, so this descriptor shuts out the
    // tool's own open of the same path although both run in this process.
    int holder = open(Path().c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    {
        Platform::ManualClock clock;
        Platform::ScopedClock scoped(clock);
        Outcome outcome = Run({"write", "Input Gain", "-int", "1"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(IsOneLine(outcome.err)) << outcome.err;
        EXPECT_NE(outcome.err.find("locked by another program"), std::string::npos) << outcome.err;
    }
    // Closing the only descriptor of that open file releases the lock, so the second half starts
    // unlocked.
    close(holder);
    EXPECT_EQ(ReadFile(Path()), before);

    // The first write, where the double-write file cannot be had.
    unlink(Path().c_str());
    unlink((Path() + ".doublewrite").c_str());
    // Making the parents of ".doublewrite/inside" creates a folder under the double-write file's
    // own name, where a regular file is then impossible.
    MakeParentFolders(Path() + ".doublewrite/inside");
    Outcome outcome = Run({"write", "Input Gain", "-int", "1"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("double-write file (.doublewrite) is not a regular file; nothing was changed"), std::string::npos) << outcome.err;
    EXPECT_FALSE(Exists(Path()));
}

// Files any account could leave: the reader refuses the damaged ones (no
// crash, no stall), and a value beyond 64 bits is seen for what it is, so
// the typed store's range check fails the load instead of taking -616.
TEST_F(CantorDefaultsTest, HostileFilesAreRefusedOrSeenForWhatTheyHold) {
    const struct {
        const char *name;
        int status;
        const char *out;  // of read "Input Gain"
    } cases[] = {
        {"xml-nesting-20000", 1, ""},
        {"bin-chain-70000", 1, ""},
        {"bin-zero-in-key-53-bytes", 1, ""},
        {"bin-doubling-32", 1, ""},
        {"xml-wide-integers", 0, "1.8446744073709552e+19\n"},
        {"bin-wide-integers", 0, "1.8446744073709552e+19\n"},
    };
    const auto files = hostile::Files();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto file = std::find_if(files.begin(), files.end(), [&](const hostile::File &f) { return std::string(f.name) == c.name; });
        // Stops at a name the list does not hold, before the iterator is used.
        ASSERT_NE(file, files.end());
        WriteFile(Path(), file->bytes);
        Outcome outcome = Run({"read", "Input Gain"});
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        // A whole number of 2^64 - 616 cut to 64 bits would read as -616, a believable mixer
        // value. Its nearest double is 2^64, printed as 1.8446744073709552e+19, so the expected
        // text shows that nothing was cut.
        EXPECT_EQ(outcome.out, c.out);
        if (c.status != 0) {
            EXPECT_NE(outcome.err.find("is not a property list"), std::string::npos) << outcome.err;
        }
        NSRef<VeltoUsbCantorPreferences> prefs(NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true));
        // Holds for all the rows, also those whose read succeeds: being readable as a property
        // list is not enough for the mixer to load a file.
        EXPECT_FALSE(prefs->LoadPreferences());
        EXPECT_EQ(ReadFile(Path()), file->bytes);
    }
}

TEST_F(CantorDefaultsTest, RunsAsAProgram) {
    SaveDefaults();
    const std::string command = std::string("'") + CANTOR_DEFAULTS_EXECUTABLE + "'";
    // Here the built executable runs, so its argument passing and exit status are covered as well.
    // system answers 0 only when the shell ran and the command exited with 0.
    EXPECT_EQ(system((command + " write 'Monitor Mix' -int -320 >/dev/null 2>&1").c_str()), 0);
    FILE *pipe = popen((command + " read 'Monitor Mix'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {0};
    ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_STREQ(line, "-320\n");
    int status = system((command + " read Volume >/dev/null 2>&1").c_str());
    // system answers a wait status, not the exit code, so it has to be taken apart: on Linux an
    // exit with 1 arrives as 256.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
