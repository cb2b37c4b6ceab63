// A save killed at any of its system calls: `cantor-defaults write` runs under
// strace once to list every system call it makes from its first access of the
// settings folder on, then once per call with that call's invocation turned
// into SIGKILL. After each kill every reader (with the lock and without it)
// sees the old or the new content, never a mix or a torn file, and the next
// writer leaves a whole file behind.
#include "SettingsFolderTest.h"

#include "CFPreferences_DoubleWrite.h"
#include "CFPreferences_LockedFile.h"
#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedFileAccess.h"
#include "VeltoUsbCantorPrefAppName.h"

#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

const char *const kVersionKey = "CFBundleShortVersionString";
const long long kMix = -100;

struct Call {
    std::string line;  // as strace printed it
    std::string name;
    int invocation;    // its number among the calls of that name, from 1
};

// The system call of a trace line "PID name(arguments) = result", or "" for
// the other lines (signals, the exit).
std::string CallName(const std::string &line) {
    size_t at = line.find_first_not_of("0123456789");
    if (at == 0 || at == std::string::npos) return "";
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return "";
    size_t end = at;
    while (end < line.size() && (islower((unsigned char)line[end]) || isdigit((unsigned char)line[end]) || line[end] == '_')) end++;
    return end > at && end < line.size() && line[end] == '(' ? line.substr(at, end - at) : "";
}

class KillAnywhereTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
        CFPreferences_SetFileLockWaitTicks(0);
        fDomain = MakeCFString(kPrefAppName);
    }
    void TearDown() override {
        CFPreferences_SetFileLockWaitTicks(kCFPropertyFileLockAttempts);
        if (fDomain) CFRelease(fDomain);
        SettingsFolderTest::TearDown();
    }
    std::string Path() const { return SettingsPath(kPrefAppName); }

    // The old content: none, or the mix value and a version. Every run starts from the same folders, so that the calls of each run
    // are those of the traced one: the lookups have made theirs, and the
    // settings folder is made by the first save.
    void Lay(const std::string *oldVersion) {
        unlink(Path().c_str());
        unlink((Path() + kCFDoubleWriteSuffix).c_str());
        Read();
        rmdir((SharedFolder() + "/.config").c_str());
        if (oldVersion == nullptr) return;
        CFHolder<CFNumberRef> mix(CFNumberCreate(nullptr, kCFNumberLongLongType, &kMix));
        CFHolder<CFStringRef> version(MakeCFString(*oldVersion));
        ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("Monitor Mix"), mix.get(), fDomain));
        ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("CFBundleShortVersionString"), version.get(), fDomain));
    }

    // Runs the save under strace; answers the exit status as the shell gives it.
    int Save(const std::string &version, const std::string &straceOptions) {
        // (The leak checker of a sanitized build cannot run under a tracer.)
        const std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq " + straceOptions + " " CANTOR_DEFAULTS_EXECUTABLE " write " +
                                    kVersionKey + " -string " + version + " >/dev/null 2>&1";
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Every system call of one whole save from its first access of the
    // settings folder on (the ones before it touch no settings).
    std::vector<Call> CallsOfTheSave(const std::string &version) {
        const std::string trace = Root() + "/trace";
        EXPECT_EQ(Save(version, "-y -o " + trace), 0);
        std::ifstream in(trace);
        std::vector<Call> calls;
        std::map<std::string, int> counts;
        bool inSave = false;
        for (std::string line; std::getline(in, line);) {
            const std::string name = CallName(line);
            if (name.empty()) continue;
            const int invocation = ++counts[name];
            inSave = inSave || line.find(Root() + "/var") != std::string::npos;
            if (inSave) calls.push_back({line, name, invocation});
        }
        unlink(trace.c_str());
        return calls;
    }

    // What a reader sees: the mix value and the version, -1 and "" for none.
    std::pair<long long, std::string> Read() {
        CFHolder<CFPropertyListRef> mix(CFPreferences_CopySharedAppValue(CFSTR("Monitor Mix"), fDomain));
        CFHolder<CFPropertyListRef> version(CFPreferences_CopySharedAppValue(CFSTR("CFBundleShortVersionString"), fDomain));
        return {mix ? ToInteger(mix.get()) : -1, version ? ToString(version.get()) : ""};
    }
    // The same while another process holds the file's lock.
    std::pair<long long, std::string> ReadWithoutTheLock() {
        int holder = open(Path().c_str(), O_RDONLY);
        if (holder >= 0 && flock(holder, LOCK_EX) != 0) ADD_FAILURE() << "could not take the lock";
        auto seen = Read();
        if (holder >= 0) close(holder);
        return seen;
    }

    CFStringRef fDomain = nullptr;
};

TEST_F(KillAnywhereTest, EveryReaderSeesTheOldOrTheNewContentAndTheNextWriterRepairs) {
    const std::string shortVersion = "1.9.1";
    const std::string longVersion = std::string(3000, 'v');
    const struct {
        const char *name;
        const std::string *oldVersion;  // none: the first save
        std::string newVersion;
    } cases[] = {
        {"the first save", nullptr, shortVersion},
        {"a save that grows the file", &shortVersion, longVersion},
        {"a save that shrinks the file", &longVersion, "2.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Lay(c.oldVersion);
        const std::vector<Call> calls = CallsOfTheSave(c.newVersion);
        ASSERT_GT(calls.size(), 10u) << "the trace lists the save's calls";
        const std::pair<long long, std::string> before =
            c.oldVersion ? std::make_pair(kMix, *c.oldVersion) : std::make_pair(-1LL, std::string());
        const std::pair<long long, std::string> after = {before.first, c.newVersion};
        int killed = 0;
        for (const Call &call : calls) {
            SCOPED_TRACE(call.line);
            Lay(c.oldVersion);
            const int status = Save(c.newVersion, "-o /dev/null -e inject=" + call.name +
                                                      ":signal=KILL:when=" + std::to_string(call.invocation));
            if (status != 0) killed++;
            for (const auto &seen : {Read(), ReadWithoutTheLock()}) {
                EXPECT_TRUE(seen == before || seen == after) << seen.first << " " << seen.second.substr(0, 20);
            }
            // The next writer starts from what readers saw and leaves a whole file.
            const auto seen = Read();
            const long long changed = 7;
            CFHolder<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongLongType, &changed));
            ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("Monitor Mix"), number.get(), fDomain));
            const std::string bytes = ReadFile(Path());
            CFHolder<CFDataRef> data(CFDataCreate(nullptr, (const UInt8 *)bytes.data(), (CFIndex)bytes.size()));
            CFHolder<CFPropertyListRef> file(CFPropertyListCreateFromXMLData(nullptr, data.get(), kCFPropertyListImmutable, nullptr));
            ASSERT_TRUE(file && CFGetTypeID(file.get()) == CFDictionaryGetTypeID()) << "a whole file";
            EXPECT_EQ(ToInteger(CFDictionaryGetValue((CFDictionaryRef)file.get(), CFSTR("Monitor Mix"))), changed);
            CFTypeRef version = CFDictionaryGetValue((CFDictionaryRef)file.get(), CFSTR("CFBundleShortVersionString"));
            EXPECT_EQ(version ? ToString(version) : std::string(), seen.second);
        }
        EXPECT_GE(killed, (int)calls.size() - 2) << "the kills landed (all but the last calls, which may end the process)";
    }
}

// What a finished save leaves survives a power loss: the record is synced
// before the file is touched, the file is synced before the record is marked
// done.
TEST_F(KillAnywhereTest, TheSaveSyncsTheRecordThenTheFileThenMarksTheRecordDone) {
    const std::string version = "1.9.1";
    Lay(&version);
    const std::vector<Call> calls = CallsOfTheSave("1.9.2");  // the same length: nothing to cut
    const std::string record = kPrefAppName ".plist" kCFDoubleWriteSuffix ">";
    const std::string file = kPrefAppName ".plist>";
    std::vector<std::string> steps;
    for (const Call &call : calls) {
        const bool onRecord = call.line.find(record) != std::string::npos;
        const bool onFile = !onRecord && call.line.find(file) != std::string::npos;
        if (!onRecord && !onFile) continue;
        if (call.name == "pwrite64" || call.name == "fdatasync" || call.name == "fsync" || call.name == "ftruncate") {
            const std::string step = call.name + (onRecord ? " record" : " file");
            if (steps.empty() || steps.back() != step) steps.push_back(step);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"pwrite64 record", "fdatasync record", "pwrite64 file", "fdatasync file",
                                               "pwrite64 record"}));
}

}  // namespace
