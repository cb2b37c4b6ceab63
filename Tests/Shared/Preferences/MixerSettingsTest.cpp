// The mixer settings: defaults, load and save orders against the settings
// file of kPrefAppName, and the exchange with the device.
#include "SettingsFolderTest.h"

#include "CFPreferences_DoubleWrite.h"
#include "CFPreferences_LockedFile.h"
#include "CFPreferences_SharedAppValue.h"
#include "FakeUserClient.h"
#include "VeltoUsbCantorPreferences.h"

#include <Clock/PlatformClock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <type_traits>

namespace {

// Checks how the three mixer values move between an object's working record, the settings file and
// the device. Most tests put a file in a chosen state, run a load, save or device call on a
// writable or read-only object, then compare the object's values with the file or with the calls a
// FakeUserClient recorded. A writable object may create or rewrite the file during a load, whereas
// a read-only one leaves it alone. The order of steps matters throughout, since a load, a record
// exchange and a single-value change each affect the changed flag differently.
static_assert(std::is_standard_layout_v<PreferenceData>);
// Offsets 2 and 4 pin the values as adjacent 16-bit fields with volume[0] at offset 0. The record
// is handed to the user client whole, so padding or a wider element type would shift what the
// other side reads.
static_assert(offsetof(PreferenceData, volume[1]) == 2 && offsetof(PreferenceData, volume[2]) == 4);

class MixerSettingsTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        // The fixture owns this string until TearDown releases it, so helpers and test lambdas can
        // use it without retaining it.
        fDomain = MakeCFString(kPrefAppName);
    }
    void TearDown() override {
        CFRelease(fDomain);
        SettingsFolderTest::TearDown();
    }
    static NSRef<VeltoUsbCantorPreferences> Writable() {
        return NSRef<VeltoUsbCantorPreferences>(NSAlloc<VeltoUsbCantorPreferences>()->init());
    }
    static NSRef<VeltoUsbCantorPreferences> ReadOnly() {
        return NSRef<VeltoUsbCantorPreferences>(NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true));
    }
    // Index order is input gain, output volume, monitor mix. The file's key order differs, with
    // monitor mix second, so expected lists here and in FileKeys do not line up position by
    // position.
    static std::vector<SInt32> Volumes(VeltoUsbCantorPreferences *prefs) {
        return {prefs->GetVolume(0), prefs->GetVolume(1), prefs->GetVolume(2)};
    }
    std::string Path() const { return SettingsPath(kPrefAppName); }
    long long FileInteger(const char *key) {
        CFHolder<CFStringRef> name(MakeCFString(key));
        CFHolder<CFPropertyListRef> value(CFPreferences_CopySharedAppValue(name.get(), fDomain));
        return ToInteger(value.get());
    }
    // Returns void because ASSERT_TRUE needs a function it can leave with a plain return. A failed
    // assertion ends only this helper, and the calling test carries on.
    void SetFileInteger(const char *key, long long value) {
        CFHolder<CFStringRef> name(MakeCFString(key));
        CFHolder<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongLongType, &value));
        ASSERT_TRUE(CFPreferences_SetSharedAppValue(name.get(), number.get(), fDomain));
    }
    // Arguments follow the record's index order, so WriteThreeValues(20, -32, -160) should load as
    // volumes 0, 1 and 2. Each value is a separate write of the file.
    void WriteThreeValues(long long gain, long long volume, long long mix) {
        SetFileInteger("Input Gain", gain);
        SetFileInteger("Output Volume", volume);
        SetFileInteger("Monitor Mix", mix);
    }
    // The keys of the file in the order they stand there.
    std::vector<std::string> FileKeys() {
        CFHolder<CFMutableDictionaryRef> all(CFPreferences_CopySharedPrefsDictionary(fDomain));
        std::vector<std::string> keys;
        CFIndex count = CFDictionaryGetCount(all.get());
        std::vector<const void *> names(count);
        // The dictionary still owns the names it fills in here, so they are turned into strings
        // while the holder is alive. The null argument skips the values.
        CFDictionaryGetKeysAndValues(all.get(), names.data(), nullptr);
        for (const void *name : names) keys.push_back(ToString(name));
        return keys;
    }

    CFStringRef fDomain = nullptr;
};

using Values = std::vector<SInt32>;

TEST_F(MixerSettingsTest, NewObjectHoldsTheDefaults) {
    for (bool readOnly : {false, true}) {
        auto prefs = readOnly ? ReadOnly() : Writable();
        EXPECT_EQ(Volumes(prefs.get()), (Values{16, 0, -656}));
        EXPECT_FALSE(prefs->SettingsHaveChanged());
        EXPECT_EQ((bool)prefs->IsReadOnly(), readOnly);
    }
    EXPECT_FALSE(Exists(Path())) << "creating an object touches no file";
}

// With no file, a writable load stores the defaults and still reports success. Mode 0666 lets
// every account read and write the file, not just the one that created it.
TEST_F(MixerSettingsTest, WritableLoadWithoutAFileWritesTheDefaults) {
    auto prefs = Writable();
    EXPECT_TRUE(prefs->LoadPreferences());
    EXPECT_EQ(Volumes(prefs.get()), (Values{16, 0, -656}));
    EXPECT_EQ(FileKeys(), (std::vector<std::string>{"Input Gain", "Monitor Mix", "Output Volume"}));
    EXPECT_EQ(FileInteger("Monitor Mix"), -656);
    EXPECT_EQ(FileInteger("Output Volume"), 0);
    EXPECT_EQ(ModeOf(Path()), (mode_t)0666);
}

TEST_F(MixerSettingsTest, ReadOnlyLoadWithoutAFileKeepsTheDefaultsAndWritesNothing) {
    auto prefs = ReadOnly();
    EXPECT_FALSE(prefs->LoadPreferences());
    EXPECT_EQ(Volumes(prefs.get()), (Values{16, 0, -656}));
    FakeUserClient device;
    // On a writable object this call also saves. Here it must only send the defaults, in one
    // whole-record call, and the file must still be absent afterwards.
    EXPECT_TRUE(prefs->SetPreferences(&device));
    ASSERT_EQ(device.fCalls.size(), 1u);
    EXPECT_EQ(device.fCalls[0].operation, "SetPreferenceData");
    EXPECT_EQ(device.fCalls[0].record.volume[0], 16);
    EXPECT_EQ(device.fCalls[0].record.volume[1], 0);
    EXPECT_EQ(device.fCalls[0].record.volume[2], -656);
    EXPECT_FALSE(Exists(Path()));
}

TEST_F(MixerSettingsTest, LoadReadsAllThreeValues) {
    WriteThreeValues(20, -32, -160);
    for (bool readOnly : {false, true}) {
        auto prefs = readOnly ? ReadOnly() : Writable();
        EXPECT_TRUE(prefs->LoadPreferences());
        EXPECT_EQ(Volumes(prefs.get()), (Values{20, -32, -160}));
        EXPECT_FALSE(prefs->SettingsHaveChanged());
    }
}

// Input gain is the first key read, and its absence makes a writable load write out the held
// values. The stored -100 and -50 are therefore lost to the defaults -656 and 0, although both
// were valid.
TEST_F(MixerSettingsTest, MissingInputGainMakesAWritableObjectWriteWhatItHolds) {
    SetFileInteger("Monitor Mix", -100);
    SetFileInteger("Output Volume", -50);
    auto prefs = Writable();
    EXPECT_TRUE(prefs->LoadPreferences());
    // The stored values were replaced by the ones held at that moment.
    EXPECT_EQ(Volumes(prefs.get()), (Values{16, 0, -656}));
    EXPECT_EQ(FileInteger("Monitor Mix"), -656);

    SetFileInteger("Monitor Mix", -100);
    auto readOnly = ReadOnly();
    // A null value removes the key. The writable load above had put input gain back, so it has to
    // go again before the read-only object can meet the same gap.
    ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("Input Gain"), nullptr, fDomain));
    EXPECT_FALSE(readOnly->LoadPreferences());
    EXPECT_EQ(Volumes(readOnly.get()), (Values{16, 0, -656})) << "reading stopped at input gain";
    EXPECT_EQ(FileInteger("Monitor Mix"), -100);
}

// The load reads input gain, then monitor mix, then output volume. Here 30 is taken, the missing
// mix ends the load, and the stored -16 is never reached, so output volume stays at its default 0.
// Values read before the stop are kept, not rolled back.
TEST_F(MixerSettingsTest, MissingMonitorMixStopsTheLoadBeforeOutputVolume) {
    SetFileInteger("Input Gain", 30);
    SetFileInteger("Output Volume", -16);
    auto prefs = Writable();
    EXPECT_FALSE(prefs->LoadPreferences());
    EXPECT_EQ(Volumes(prefs.get()), (Values{30, 0, -656}));
    EXPECT_FALSE(prefs->SettingsHaveChanged()) << "the record counts as synchronised whatever the result";
}

// 40000 is above 32767, the largest signed 16-bit value, so it is rejected rather than wrapped to
// -25536. Output volume is read last, which is why 20 and -160 are already in place when the load
// fails.
TEST_F(MixerSettingsTest, ValueOutsideSixteenBitsFailsTheLoad) {
    WriteThreeValues(20, 40000, -160);
    auto prefs = ReadOnly();
    EXPECT_FALSE(prefs->LoadPreferences());
    EXPECT_EQ(Volumes(prefs.get()), (Values{20, 0, -160}));
}

TEST_F(MixerSettingsTest, DamagedFileIsReplacedByAWritableLoad) {
    WriteFile(Path(), "<plist><dict><key>Input Gain</key><integer>20");
    // The read-only load has to come first: the writable one replaces the damaged file with the
    // defaults, which is why input gain ends as 16 and not the 20 visible in the cut text.
    auto readOnly = ReadOnly();
    EXPECT_FALSE(readOnly->LoadPreferences());
    auto prefs = Writable();
    EXPECT_TRUE(prefs->LoadPreferences());
    EXPECT_EQ(FileInteger("Input Gain"), 16);
}

// The service keeps one object for its whole run: a file that turns unusable
// between two attaches leaves the values read at the earlier one in place,
// and those are what goes to the device.
TEST_F(MixerSettingsTest, UnusableFileKeepsTheValuesReadBefore) {
    const struct {
        const char *name;
        std::function<void()> spoil;
    } cases[] = {
        {"cut short", [this] { WriteFile(Path(), "<plist><dict><key>Input Gain</key><integer>20"); }},
        {"not a property list", [this] { WriteFile(Path(), "Input Gain = 99"); }},
        {"root is an array", [this] { WriteFile(Path(), "<plist><array><integer>1</integer></array></plist>"); }},
        {"removed", [this] { unlink(Path().c_str()); }},
        {"input gain as text",
         [this] {
             // A string is not converted, even when it spells a valid number. The assertion
             // returns from the lambda only, not from the test.
             ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("Input Gain"), CFSTR("20"), fDomain));
         }},
    };
    for (const auto &c : cases) {
        // Starts each case from the same good values, which also requires these writes to succeed
        // over whatever the previous case left at the path.
        WriteThreeValues(20, -32, -160);
        auto service = ReadOnly();
        ASSERT_TRUE(service->LoadPreferences());
        // Spoiling happens between two loads of the same object. A fresh object would hold the
        // defaults, and the test could not tell kept values from reset ones.
        c.spoil();
        EXPECT_FALSE(service->LoadPreferences()) << c.name;
        EXPECT_EQ(Volumes(service.get()), (Values{20, -32, -160})) << c.name << ": not the defaults";
        FakeUserClient device;
        service->SetPreferences(&device);
        ASSERT_EQ(device.fCalls.size(), 1u);
        EXPECT_EQ(device.fCalls[0].record.volume[0], 20) << c.name;
        EXPECT_EQ(device.fCalls[0].record.volume[2], -160) << c.name;
    }
}

// What the service's load tells it: only a file that exists and could not be
// read is unreadable (the service then leaves the device as it is); a save
// killed half-way is read from its double-write record.
TEST_F(MixerSettingsTest, TheLoadTellsAMissingFileFromOneThatCouldNotBeRead) {
    // The cause is checked along with the result because the result alone is too coarse:
    // unreadable covers both bad content and a folder at the path. An empty file counts as no
    // file, and a missing key is incomplete with cause 0, since the file itself was read.
    const struct {
        const char *name;
        std::function<void()> spoil;
        VeltoUsbCantorLoadResult result;
        SInt32 cause;
    } cases[] = {
        {"as saved", [] {}, kPrefLoadComplete, 0},
        {"no file", [this] { unlink(Path().c_str()); }, kPrefLoadNoFile, ENOENT},
        {"made, never filled", [this] { WriteFile(Path(), ""); }, kPrefLoadNoFile, ENOENT},
        {"a key missing", [this] { ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("Monitor Mix"), nullptr, fDomain)); },
         kPrefLoadIncomplete, 0},
        {"torn", [this] { WriteFile(Path(), ReadFile(Path()).substr(0, 120)); }, kPrefLoadUnreadable, coreFoundationUnknownErr},
        {"torn by a save killed after its record",
         [this] {
             const std::string whole = ReadFile(Path());
             // Opened without O_CREAT, so the record file must already exist from the saves in
             // WriteThreeValues.
             int record = open((Path() + kCFDoubleWriteSuffix).c_str(), O_RDWR);
             CFHolder<CFDataRef> content(CFDataCreate(nullptr, (const UInt8 *)whole.data(), (CFIndex)whole.size()));
             ASSERT_EQ(CFDoubleWrite_WritePending(record, content.get(), 99), 0);
             close(record);
             // The cut comes after the record is pending, the state a save leaves if it dies while
             // rewriting the file. The same 120-byte cut without a pending record is the "torn"
             // case, which is unreadable.
             WriteFile(Path(), whole.substr(0, 120));
         },
         kPrefLoadComplete, 0},
        {"damaged", [this] { WriteFile(Path(), "Input Gain = 99"); }, kPrefLoadUnreadable, coreFoundationUnknownErr},
        {"root is an array", [this] { WriteFile(Path(), "<plist><array><integer>1</integer></array></plist>"); },
         kPrefLoadUnreadable, coreFoundationUnknownErr},
        {"a folder", [this] {
             unlink(Path().c_str());
             // Creates the parents of "inside", which turns the settings path itself into a
             // folder.
             MakeParentFolders(Path() + "/inside");
         },
         kPrefLoadUnreadable, EINVAL},
    };
    for (const auto &c : cases) {
        // Clears a folder left at the settings path, which would make the writes below fail. On a
        // regular file or a missing path rmdir just fails, so the other cases are unaffected.
        rmdir((Path() + "/inside").c_str());
        rmdir(Path().c_str());
        WriteThreeValues(20, -32, -160);
        c.spoil();
        auto service = ReadOnly();
        // No case expects this number, so a load that leaves the cause unset fails the check,
        // including where 0 is expected.
        SInt32 cause = 12345;
        EXPECT_EQ(service->LoadPreferencesWithResult(&cause), c.result) << c.name;
        EXPECT_EQ(cause, c.cause) << c.name;
        if (c.result == kPrefLoadComplete) {
            EXPECT_EQ(Volumes(service.get()), (Values{20, -32, -160})) << c.name;
        }
    }
}

// Another process (any account that can read the file) keeps its lock: the
// load reads the values without the lock once its wait is over, and writes
// nothing.
TEST_F(MixerSettingsTest, AHeldLockNeitherStopsNorFalsifiesTheLoad) {
    WriteThreeValues(20, -32, -160);
    const std::string before = ReadFile(Path());
    // flock locks belong to the open file description, so this separate open conflicts with the
    // load's own even within one process. Closing it drops the lock.
    int holder = open(Path().c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    Platform::ManualClock clock;
    // A writable object is the stricter choice, because only it could answer a failed read by
    // writing its defaults over the file.
    auto prefs = Writable();
    {
        Platform::ScopedClock scoped(clock);
        EXPECT_EQ(prefs->LoadPreferencesWithResult(nullptr), kPrefLoadComplete);
    }
    // The file does not change while the lock is held, so the first read without the lock succeeds
    // and adds no pause. Taking the lock separately for each value would triple the count.
    EXPECT_EQ(clock.Pauses().size(), (size_t)kCFPropertyFileLockAttempts) << "one bounded wait for the three values";
    close(holder);
    EXPECT_EQ(ReadFile(Path()), before);
    EXPECT_EQ(Volumes(prefs.get()), (Values{20, -32, -160}));
}

TEST_F(MixerSettingsTest, SaveWritesTheSignedValuesInItsOrder) {
    auto prefs = Writable();
    FakeUserClient device;
    // 65535 is 0xFFFF, which as a signed 16-bit value is -1, and the file must receive that signed
    // form.
    prefs->SetVolume(&device, 0, 65535);
    prefs->SetVolume(&device, 1, -32);
    EXPECT_TRUE(prefs->SavePreferences());
    EXPECT_EQ(FileKeys(), (std::vector<std::string>{"Input Gain", "Monitor Mix", "Output Volume"}));
    EXPECT_EQ(FileInteger("Input Gain"), -1);
    EXPECT_EQ(FileInteger("Output Volume"), -32);
    EXPECT_EQ(FileInteger("Monitor Mix"), -656);
}

// The object does take the new value 99, so the unchanged file shows that the save was refused,
// not that there was nothing to write.
TEST_F(MixerSettingsTest, ReadOnlySaveLeavesTheFileUntouched) {
    WriteThreeValues(20, -32, -160);
    const std::string before = ReadFile(Path());
    auto prefs = ReadOnly();
    FakeUserClient device;
    prefs->SetVolume(&device, 0, 99);
    EXPECT_FALSE(prefs->SavePreferences());
    EXPECT_EQ(ReadFile(Path()), before);
}

TEST_F(MixerSettingsTest, SaveStopsAtTheFirstFailure) {
    WriteThreeValues(20, -32, -160);
    const std::string before = ReadFile(Path());
    // Another process holds the file: the first write waits its bounded
    // time and fails, and no further write is tried.
    int holder = open(Path().c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto prefs = Writable();
    Platform::ManualClock clock;
    {
        Platform::ScopedClock scoped(clock);
        EXPECT_FALSE(prefs->SavePreferences());
    }
    // One round of lock attempts means one write was tried; going on to the other two keys would
    // give three rounds. Unlike a load, a save has no way around a held lock.
    EXPECT_EQ(clock.Pauses().size(), (size_t)kCFPropertyFileLockAttempts);
    close(holder);
    EXPECT_EQ(ReadFile(Path()), before);
}

// The load fails as well, because the path can neither be read nor take the defaults, and the
// object keeps what it held.
TEST_F(MixerSettingsTest, UnwritableFileFailsBothLoadAndSave) {
    // A folder at the file's path.
    MakeParentFolders(Path() + "/x");
    auto prefs = Writable();
    EXPECT_FALSE(prefs->SavePreferences());
    EXPECT_FALSE(prefs->LoadPreferences());
    EXPECT_EQ(Volumes(prefs.get()), (Values{16, 0, -656}));
}

// ---- SetVolume

struct SetVolumeCase {
    // The name becomes part of the generated test name, so it must be unique and use only
    // characters GoogleTest accepts there. The index and value are passed to SetVolume; stored is
    // the signed 16-bit result, and sent is that result widened to 32 bits.
    const char *name;
    SInt32 index;
    SInt32 value;
    UInt32 property;
    SInt32 stored;
    UInt32 sent;
};

class MixerSetVolumeTest : public MixerSettingsTest, public ::testing::WithParamInterface<SetVolumeCase> {};

TEST_P(MixerSetVolumeTest, StoresTheLow16BitsAndSendsThemSignExtended) {
    const SetVolumeCase &c = GetParam();
    auto prefs = Writable();
    FakeUserClient device;
    prefs->SetVolume(&device, c.index, c.value);
    EXPECT_EQ(prefs->GetVolume(c.index), c.stored);
    // One change makes exactly one call, for the single property and not the whole record.
    ASSERT_EQ(device.fCalls.size(), 1u);
    EXPECT_EQ(device.fCalls[0].operation, "SetProperty");
    EXPECT_EQ(device.fCalls[0].propertyId, c.property);
    EXPECT_EQ(device.fCalls[0].value, c.sent);
    EXPECT_FALSE(Exists(Path())) << "saving is the caller's step";
}

// Negative values show the sign extension: -32 is 0xFFE0 in 16 bits and goes out as 0xFFFFFFE0.
// 0x12345 loses its top digit and stays positive as 0x2345, because bit 15 is clear. 0x1FFFF
// leaves 0xFFFF, which is stored as -1 and sent as 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Values, MixerSetVolumeTest,
    ::testing::Values(SetVolumeCase{"InputGain", 0, 20, kPropInputGain, 20, 20},
                      SetVolumeCase{"OutputVolume", 1, -32, kPropOutputVolume, -32, 0xFFFFFFE0u},
                      SetVolumeCase{"MonitorMix", 2, -656, kPropMonitorMix, -656, 0xFFFFFD70u},
                      SetVolumeCase{"WiderThan16Bits", 2, 0x12345, kPropMonitorMix, 0x2345, 0x2345},
                      SetVolumeCase{"LowBitsNegative", 0, 0x1FFFF, kPropInputGain, -1, 0xFFFFFFFFu}),
    [](const ::testing::TestParamInfo<SetVolumeCase> &info) { return std::string(info.param.name); });

// The valid indexes are 0 to 2. Others must neither reach the device nor mark the settings
// changed, and reading such an index gives 0.
TEST_F(MixerSettingsTest, SetVolumeOutsideTheRecordDoesNothing) {
    auto prefs = Writable();
    FakeUserClient device;
    for (SInt32 index : {3, -1, 1000}) prefs->SetVolume(&device, index, 5);
    EXPECT_TRUE(device.fCalls.empty());
    EXPECT_EQ(Volumes(prefs.get()), (Values{16, 0, -656}));
    EXPECT_FALSE(prefs->SettingsHaveChanged());
    EXPECT_EQ(prefs->GetVolume(3), 0);
}

TEST_F(MixerSettingsTest, SetVolumeKeepsTheValueWhenTheDeviceRefuses) {
    auto prefs = Writable();
    FakeUserClient device;
    device.fResult = 0xE00002C0;  // no device
    prefs->SetVolume(&device, 1, -48);
    EXPECT_EQ(prefs->GetVolume(1), -48);
    EXPECT_EQ(device.fCalls.size(), 1u);
}

// The changed flag concerns the record, not the file: SetVolume raises it even though it also
// sends the value, a save leaves it up, and exchanging the whole record or loading clears it.
TEST_F(MixerSettingsTest, ChangesStayUnsynchronisedUntilTheRecordIsExchangedOrLoaded) {
    auto prefs = Writable();
    ASSERT_TRUE(prefs->LoadPreferences());
    FakeUserClient device;
    prefs->SetVolume(&device, 2, -700);
    EXPECT_TRUE(prefs->SettingsHaveChanged());
    EXPECT_TRUE(prefs->SavePreferences());
    EXPECT_TRUE(prefs->SettingsHaveChanged()) << "a save does not synchronise";
    EXPECT_TRUE(prefs->SetPreferences(&device));
    EXPECT_FALSE(prefs->SettingsHaveChanged());

    // This 1 is never saved, so the load below must replace it with the file's 16, while -700
    // survives because it was saved earlier.
    prefs->SetVolume(&device, 0, 1);
    EXPECT_TRUE(prefs->SettingsHaveChanged());
    EXPECT_TRUE(prefs->LoadPreferences());
    EXPECT_FALSE(prefs->SettingsHaveChanged());
    EXPECT_EQ(Volumes(prefs.get()), (Values{16, 0, -700})) << "the load brought back the saved values";
}

// ---- The whole record

TEST_F(MixerSettingsTest, GetPreferencesTakesTheDevicesRecord) {
    auto prefs = Writable();
    FakeUserClient device;
    device.fDevice = {{12, -64, -320}};
    // Leaves a pending local change that the fetched record must overwrite. The fake keeps single
    // properties apart from its record, so the 12 it will return is unaffected.
    prefs->SetVolume(&device, 0, 1);
    EXPECT_TRUE(prefs->GetPreferences(&device));
    EXPECT_EQ(Volumes(prefs.get()), (Values{12, -64, -320}));
    EXPECT_FALSE(prefs->SettingsHaveChanged());
    EXPECT_FALSE(Exists(Path())) << "nothing is saved";
}

TEST_F(MixerSettingsTest, FailedGetPreferencesKeepsTheWorkingValues) {
    auto prefs = Writable();
    FakeUserClient device;
    prefs->SetVolume(&device, 1, -16);
    // From here the fake also scribbles 0x5555 and 0x7777 into volumes 0 and 2 of the record it is
    // given. Seeing 16 and -656 afterwards shows that a failed read never reaches the working
    // values.
    device.fResult = 0xE00002BC;
    EXPECT_FALSE(prefs->GetPreferences(&device));
    EXPECT_EQ(Volumes(prefs.get()), (Values{16, -16, -656}));
    EXPECT_TRUE(prefs->SettingsHaveChanged());
}

// The return value reflects the device's answer alone. The save and the clearing of the changed
// flag happen regardless, so a false result does not mean that nothing was stored.
TEST_F(MixerSettingsTest, RefusedSetPreferencesStillSavesAndSynchronises) {
    auto prefs = Writable();
    FakeUserClient device;
    prefs->SetVolume(&device, 0, 40);
    device.fResult = 0xE00002BC;
    EXPECT_FALSE(prefs->SetPreferences(&device));
    EXPECT_EQ(FileInteger("Input Gain"), 40);
    EXPECT_FALSE(prefs->SettingsHaveChanged());
}

TEST_F(MixerSettingsTest, PropertyCallsReportWhetherTheDeviceAnswered0) {
    // The read-only flag guards the settings file, not the device, so setting a property must work
    // on this object too.
    auto prefs = ReadOnly();
    FakeUserClient device;
    device.fProperties[kPropSampleRate] = 48000;
    UInt32 output = 0;
    EXPECT_TRUE(prefs->GetProperty(&device, kPropSampleRate, &output));
    EXPECT_EQ(output, 48000u);
    EXPECT_TRUE(prefs->SetProperty(&device, kPropOutputVolume, 0xFFFFFFF0u));
    EXPECT_EQ(device.fProperties[kPropOutputVolume], 0xFFFFFFF0u);
    device.fResult = 0xE00002C0;
    EXPECT_FALSE(prefs->GetProperty(&device, kPropSampleRate, &output));
    EXPECT_FALSE(prefs->SetProperty(&device, kPropOutputVolume, 1));
    // Counts the two refused calls as well: both reached the device, so the false results come
    // from its answer.
    EXPECT_EQ(device.fCalls.size(), 4u);
}

TEST_F(MixerSettingsTest, WithoutAUserClientNothingIsExchanged) {
    auto prefs = Writable();
    UInt32 output = 0;
    EXPECT_FALSE(prefs->GetPreferences(nullptr));
    EXPECT_FALSE(prefs->GetProperty(nullptr, kPropSampleRate, &output));
    EXPECT_FALSE(prefs->SetProperty(nullptr, kPropSampleRate, 1));
    // A null client skips the sending but not the local change, and the stored 3 is what
    // SetPreferences then saves below even though it returns false.
    prefs->SetVolume(nullptr, 0, 3);
    EXPECT_EQ(prefs->GetVolume(0), 3);
    EXPECT_FALSE(prefs->SetPreferences(nullptr));
    EXPECT_EQ(FileInteger("Input Gain"), 3) << "still saved";
}

}  // namespace
