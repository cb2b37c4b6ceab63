// Races with other writers. The unit is built here with its lock call routed
// through CantorTestFlock, so that another writer can be let in at the one
// moment that matters: after this writer created the file and before it locks
// it; and its reads through CantorTestPread, so that a writer can seem to
// rewrite the double-write record between any two reads.
#include "SharedIntegerTest.h"

#include "CFPreferences_DoubleWrite.h"
#include "CFPreferences_LockedFile.h"
#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedAppValuePrivate.h"
#include "CFPreferences_SharedFileAccess.h"
#include "VeltoUsbCantorPreferences.h"

#include <Clock/PlatformClock.h>

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace {

// Runs once, at the next lock attempt of any writer or reader.
std::function<void()> gBeforeNextLock;
// Each read of the double-write record's header then finds a new generation.
bool gRecordKeepsChanging = false;
UInt64 gSeenGeneration = 0;

bool IsDoubleWriteFile(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const size_t suffix = strlen(kCFDoubleWriteSuffix);
    return (size_t)length > suffix && strcmp(target + length - suffix, kCFDoubleWriteSuffix) == 0;
}

}  // namespace

extern "C" ssize_t CantorTestPread(int fd, void *buffer, size_t count, off_t offset) {
    ssize_t got = pread(fd, buffer, count, offset);
    if (gRecordKeepsChanging && offset == 0 && got >= 24 && IsDoubleWriteFile(fd)) {
        ++gSeenGeneration;
        memcpy((UInt8 *)buffer + 16, &gSeenGeneration, sizeof gSeenGeneration);
    }
    return got;
}

extern "C" int CantorTestFlock(int fd, int operation) {
    if (gBeforeNextLock) {
        std::function<void()> hook = std::move(gBeforeNextLock);
        gBeforeNextLock = nullptr;
        hook();
    }
    return flock(fd, operation);
}

namespace {

class WriterRaceTest : public SharedIntegerTest {
protected:
    WriterRaceTest() : SharedIntegerTest("com.velto.RaceDomain") {}
    void TearDown() override {
        gBeforeNextLock = nullptr;
        gRecordKeepsChanging = false;
        SettingsDomainTest::TearDown();
    }
    // The other writer, on its own thread, runs a whole write in between.
    void LetAnotherWriterIn(const char *key, long long value, bool *wrote) {
        gBeforeNextLock = [this, key, value, wrote] {
            std::thread other([&] { *wrote = SetInteger(key, value); });
            other.join();
        };
    }
};

// Writers that fail once they hold the new file: a value outside the
// property-list types (the whole read-modify-write) and the plain whole-file write.
TEST_F(WriterRaceTest, FailedFirstWriteKeepsWhatAnotherWriterPutInMeanwhile) {
    CFHolder<CFURLRef> notAPlistValue(CFPreferences_CopySharedCFURLRef(fDomain));
    const std::vector<std::pair<const char *, std::function<bool()>>> failingWriters = {
        {"set one value", [&] { return CFPreferences_SetSharedAppValue(CFSTR("Bad"), notAPlistValue.get(), fDomain); }},
        {"save the whole file", [&] { return CFProperty_SaveToXMLFile(notAPlistValue.get(), notAPlistValue.get()) == 0; }},
    };
    for (const auto &[name, failingWrite] : failingWriters) {
        unlink(Path().c_str());
        bool otherWrote = false;
        LetAnotherWriterIn("Input Gain", 20, &otherWrote);
        EXPECT_FALSE(failingWrite()) << name;
        EXPECT_TRUE(otherWrote) << name << ": the other writer got in first";
        EXPECT_EQ(GetInteger("Input Gain"), 20) << name << ": the other writer's file is kept";
    }
}

TEST_F(WriterRaceTest, FailedFirstWriteAloneLeavesNothingItMade) {
    CFHolder<CFURLRef> notAPlistValue(CFPreferences_CopySharedCFURLRef(fDomain));
    const std::string folder = SharedFolder() + "/.config";
    ASSERT_FALSE(Exists(folder));
    EXPECT_EQ(CFPreferences_SetSharedAppValueWithStatus(CFSTR("Bad"), notAPlistValue.get(), fDomain), coreFoundationUnknownErr);
    EXPECT_FALSE(Exists(Path()));
    EXPECT_FALSE(Exists(Path() + kCFDoubleWriteSuffix));
    EXPECT_FALSE(Exists(folder)) << "nor the folder it made for the file";
    EXPECT_TRUE(Exists(SharedFolder())) << "made by the lookup of the location, which any read makes too";
}

// The lock stays taken and every read without it overlaps a write: after a
// few tries the file counts as busy, and nothing is taken for a missing file.
TEST_F(WriterRaceTest, AFileWrittenDuringEveryUnlockedReadIsBusyNotMissing) {
    ASSERT_TRUE(SetInteger("Input Gain", 20));
    ASSERT_TRUE(SetInteger("Monitor Mix", -32));
    ASSERT_TRUE(SetInteger("Output Volume", -160));
    const std::string before = ReadFile(Path());
    int holder = open(Path().c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    gRecordKeepsChanging = true;
    Platform::ManualClock clock;
    {
        Platform::ScopedClock scoped(clock);
        CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(fDomain));
        SInt32 status = 0;
        EXPECT_EQ(CFProperty_CreateFromXMLFileWithStatus(url.get(), kCFPropertyListImmutable, &status), nullptr);
        EXPECT_EQ(status, EWOULDBLOCK);
        EXPECT_EQ(clock.Pauses().size(), (size_t)kCFPropertyFileLockAttempts + kCFPropertyFileUnlockedReadAttempts - 1);
        EXPECT_EQ(CFPreferences_CopySharedPrefsDictionary(fDomain), nullptr) << "busy, not empty";
    }
    gRecordKeepsChanging = false;
    close(holder);
    EXPECT_EQ(ReadFile(Path()), before);

    // A pane's load writes nothing over the stored values then.
    NSRef<VeltoUsbCantorPreferences> pane(NSAlloc<VeltoUsbCantorPreferences>()->init());
    ASSERT_TRUE(pane->LoadPreferences());
    const std::string mixerPath = SettingsPath(kPrefAppName);
    const std::string stored = ReadFile(mixerPath);
    holder = open(mixerPath.c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    gRecordKeepsChanging = true;
    {
        Platform::ManualClock clock;
        Platform::ScopedClock scoped(clock);
        SInt32 cause = 0;
        EXPECT_EQ(pane->LoadPreferencesWithResult(&cause), kPrefLoadUnreadable);
        EXPECT_EQ(cause, EWOULDBLOCK);
    }
    gRecordKeepsChanging = false;
    close(holder);
    EXPECT_EQ(ReadFile(mixerPath), stored);
}

TEST_F(WriterRaceTest, WritersThatCreateTheFileTogetherLoseNeither) {
    bool otherWrote = false;
    LetAnotherWriterIn("Monitor Mix", -656, &otherWrote);
    EXPECT_TRUE(SetInteger("Input Gain", 16));
    EXPECT_TRUE(otherWrote);
    EXPECT_EQ(GetInteger("Input Gain"), 16);
    EXPECT_EQ(GetInteger("Monitor Mix"), -656);
}

}  // namespace
