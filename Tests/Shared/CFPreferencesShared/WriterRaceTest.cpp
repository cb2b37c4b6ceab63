// Two writers of a file that does not exist yet. The unit is built here with
// its lock call routed through CantorTestFlock, so that another writer can be
// let in at the one moment that matters: after this writer created the file
// and before it locks it.
#include "SharedIntegerTest.h"

#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedAppValuePrivate.h"

#include <sys/file.h>

#include <functional>
#include <thread>

namespace {

// Runs once, at the next lock attempt of any writer or reader.
std::function<void()> gBeforeNextLock;

}  // namespace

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

TEST_F(WriterRaceTest, FailedFirstWriteAloneLeavesNoFile) {
    CFHolder<CFURLRef> notAPlistValue(CFPreferences_CopySharedCFURLRef(fDomain));
    EXPECT_FALSE(CFPreferences_SetSharedAppValue(CFSTR("Bad"), notAPlistValue.get(), fDomain));
    EXPECT_FALSE(Exists(Path())) << "an empty file would read as damaged";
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
