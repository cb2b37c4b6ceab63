// The typed store: widths and their signed representation, channel keys, and
// the dictionary cache with its state table.
#include "SettingsFolderTest.h"

#include "CFPreferences_SharedAppValue.h"
#include "VeltoShDrCantorUsbPreferences.h"

namespace {

// Two domains with files of their own, so a value saved to the wrong one shows up as a missing or
// extra file.
const char *const kDomainName = "com.velto.StoreDomain";
const char *const kOtherName = "com.velto.OtherDomain";

// Each test gets a fresh store. The file helpers go through the CFPreferences functions and not
// through the store, so a test can compare what the store reports with what the file holds, even
// while a cache is open.
class TypedStoreTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        fDomain = MakeCFString(kDomainName);
        fOther = MakeCFString(kOtherName);
        fStore = NSRef<VeltoShDrCantorUsbPreferences>(NSAlloc<VeltoShDrCantorUsbPreferences>()->init());
        ASSERT_TRUE(fStore);
    }
    void TearDown() override {
        // The store goes first because an open cache holds a reference to its domain string, and
        // the settings folder is torn down last. Assigning an empty reference is also fine when a
        // test has already dropped the store itself.
        fStore = NSRef<VeltoShDrCantorUsbPreferences>();
        CFRelease(fOther);
        CFRelease(fDomain);
        SettingsFolderTest::TearDown();
    }
    // The integer the file holds under the key, or a sentinel.
    long long FileInteger(CFStringRef domain, const char *key) {
        CFHolder<CFStringRef> name(MakeCFString(key));
        // A missing file or key leaves the value null, which ToInteger turns into the sentinel.
        CFHolder<CFPropertyListRef> value(CFPreferences_CopySharedAppValue(name.get(), domain));
        return ToInteger(value.get());
    }
    void SetFileValue(CFStringRef domain, const char *key, CFPropertyListRef value) {
        CFHolder<CFStringRef> name(MakeCFString(key));
        // A failed ASSERT leaves just this helper, and the calling test carries on, so its later
        // checks may fail as a consequence.
        ASSERT_TRUE(CFPreferences_SetSharedAppValue(name.get(), value, domain));
    }
    void SetFileInteger(CFStringRef domain, const char *key, long long value) {
        // Made from a long long so that a number too wide for the tested width, such as
        // 2147483648, reaches the file unchanged.
        CFHolder<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongLongType, &value));
        SetFileValue(domain, key, number.get());
    }

    CFStringRef fDomain = nullptr;
    CFStringRef fOther = nullptr;
    NSRef<VeltoShDrCantorUsbPreferences> fStore;
};

// ---- Widths

TEST_F(TypedStoreTest, UnsignedValuesAreStoredAsTheSignedIntegerWithTheSameBits) {
    VeltoShDrCantorUsbPreferences *store = fStore.get();
    // The same bits read as signed: 200 is 0xC8, and 200 - 256 = -56. In the same way 65535 -
    // 65536 = -1, and 4294967295 becomes -1 at 32 bits.
    ASSERT_TRUE(store->SaveUInt8(fDomain, "Eight", 200));
    ASSERT_TRUE(store->SaveUInt16(fDomain, "Sixteen", 65535));
    ASSERT_TRUE(store->SaveUInt32(fDomain, "ThirtyTwo", 4294967295u));
    ASSERT_TRUE(store->SaveSInt16(fDomain, "Signed", -656));
    EXPECT_EQ(FileInteger(fDomain, "Eight"), -56);
    EXPECT_EQ(FileInteger(fDomain, "Sixteen"), -1);
    EXPECT_EQ(FileInteger(fDomain, "ThirtyTwo"), -1);
    EXPECT_EQ(FileInteger(fDomain, "Signed"), -656);
    // The text of the file is checked too, so the signed form is known to be what is stored and
    // not a product of reading it back.
    EXPECT_NE(ReadFile(SettingsPath(kDomainName)).find("<integer>-56</integer>"), std::string::npos);

    UInt8 eight = 0;
    UInt16 sixteen = 0;
    SInt16 signed16 = 0;
    UInt32 thirtyTwo = 0;
    EXPECT_TRUE(store->LoadUInt8(fDomain, "Eight", &eight));
    EXPECT_EQ(eight, 200);
    EXPECT_TRUE(store->LoadUInt16(fDomain, "Sixteen", &sixteen));
    EXPECT_EQ(sixteen, 65535);
    // The entry was saved as unsigned 65535 and is read here as signed. Both widths are 16 bits,
    // so the stored -1 fits and comes back as it is.
    EXPECT_TRUE(store->LoadSInt16(fDomain, "Sixteen", &signed16));
    EXPECT_EQ(signed16, -1);
    EXPECT_TRUE(store->LoadUInt32(fDomain, "ThirtyTwo", &thirtyTwo));
    EXPECT_EQ(thirtyTwo, 4294967295u);
    EXPECT_TRUE(store->LoadUInt16(fDomain, "Signed", &sixteen));
    // The other direction: -656 + 65536 = 64880, which is 0xFD70.
    EXPECT_EQ(sixteen, 0xFD70);
}

// A stored integer outside the signed range of the width does not load, and
// the output keeps what it held.
struct RangeCase {
    // Used as the suffix of the test name, so it must be unique in the list and made of letters
    // and digits.
    const char *name;
    long long stored;
    // In bytes. 1 and 2 choose their own loaders, and any other value goes to the four-byte one.
    int width;
    bool loads;
};

class TypedStoreRangeTest : public TypedStoreTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(TypedStoreRangeTest, LoadSucceedsOnlyWhenTheStoredIntegerFitsTheSignedWidth) {
    const RangeCase &c = GetParam();
    SetFileInteger(fDomain, "Value", c.stored);
    // No byte of the pattern is zero, so a failed load that clears the output is noticed as well
    // as one that writes the value.
    const UInt32 untouched = 0xA5A5A5A5u;
    UInt32 output = untouched;
    Boolean loaded = false;
    switch (c.width) {
        // The output is 32 bits wide for each width so that the bytes next to a narrow result can
        // be checked. The loader writes at the lowest address, which holds the low-order bytes on
        // a little-endian machine, and the masks below count on that.
        case 1: loaded = fStore->LoadDataSize1(fDomain, "Value", reinterpret_cast<UInt8 *>(&output)); break;
        case 2: loaded = fStore->LoadDataSize2(fDomain, "Value", reinterpret_cast<UInt16 *>(&output)); break;
        default: loaded = fStore->LoadDataSize4(fDomain, "Value", &output); break;
    }
    EXPECT_EQ((bool)loaded, c.loads);
    if (!c.loads) {
        EXPECT_EQ(output, untouched);
    } else {
        // Only the width's bytes are written.
        UInt32 mask = c.width == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width)) - 1;
        // Traced for -128 at width 1: the mask is (1 << 8) - 1 = 0xFF, the low byte must be 0x80,
        // and the other three must still be A5, so the output is 0xA5A5A580.
        EXPECT_EQ(output & mask, (UInt32)c.stored & mask);
        EXPECT_EQ(output & ~mask, untouched & ~mask);
    }
}

// The values lie at or just past the edges of the signed ranges. 200 fails at one byte although
// SaveUInt8 accepts 200, because that call stores -56, and a file holding a plain 200 is out of
// range. 40000 fails at two bytes for the same reason, the limit being 32767.
INSTANTIATE_TEST_SUITE_P(Widths, TypedStoreRangeTest,
                         ::testing::Values(RangeCase{"EightBit127", 127, 1, true}, RangeCase{"EightBitMinus128", -128, 1, true},
                                           RangeCase{"EightBit200", 200, 1, false}, RangeCase{"EightBitMinus129", -129, 1, false},
                                           RangeCase{"SixteenBitMinus656", -656, 2, true},
                                           RangeCase{"SixteenBit40000", 40000, 2, false},
                                           RangeCase{"SixteenBitMinus32769", -32769, 2, false},
                                           RangeCase{"ThirtyTwoBitMax", 2147483647, 4, true},
                                           RangeCase{"ThirtyTwoBit2Pow31", 2147483648LL, 4, false}),
                         [](const ::testing::TestParamInfo<RangeCase> &info) { return std::string(info.param.name); });

TEST_F(TypedStoreTest, MissingKeyMissingFileAndNonNumbersDoNotLoad) {
    // One variable serves the four failing loads, so the final check for 1234 shows that none of
    // them wrote to it.
    UInt16 output = 1234;
    EXPECT_FALSE(fStore->LoadUInt16(fDomain, "Input Gain", &output)) << "no file";
    // Writing a different key creates the file, so the next load fails because of the key and not
    // because of the file.
    SetFileInteger(fDomain, "Other", 5);
    EXPECT_FALSE(fStore->LoadUInt16(fDomain, "Input Gain", &output)) << "no key";
    // The text would read as a number, but the store does not convert strings, and below it does
    // not take true for 1 either.
    SetFileValue(fDomain, "Input Gain", CFSTR("16"));
    EXPECT_FALSE(fStore->LoadUInt16(fDomain, "Input Gain", &output)) << "a string";
    SetFileValue(fDomain, "Input Gain", kCFBooleanTrue);
    EXPECT_FALSE(fStore->LoadUInt16(fDomain, "Input Gain", &output)) << "a Boolean";
    EXPECT_EQ(output, 1234);
}

TEST_F(TypedStoreTest, NoneArgumentsFailWithoutTouchingAnyFile) {
    UInt8 eight = 0;
    UInt16 sixteen = 0;
    EXPECT_FALSE(fStore->LoadUInt8(nullptr, "Key", &eight));
    EXPECT_FALSE(fStore->LoadUInt16(fDomain, nullptr, &sixteen));
    EXPECT_FALSE(fStore->LoadUInt32(fDomain, "Key", nullptr));
    EXPECT_FALSE(fStore->LoadChannelUInt16(fDomain, "Key", 1, nullptr));
    EXPECT_FALSE(fStore->SaveUInt16(nullptr, "Key", 1));
    EXPECT_FALSE(fStore->SaveChannelUInt32(fDomain, nullptr, 1, 1));
    EXPECT_FALSE(fStore->SetAppValue(nullptr, kCFBooleanTrue, fDomain));
    EXPECT_EQ(fStore->CopySharedAppValue(nullptr, fDomain), nullptr);
    // This covers the calls above together. Even a load with a good domain and key but a null
    // output must stop before it works out a path.
    EXPECT_FALSE(Exists(SharedFolder())) << "no location was even derived";
}

TEST_F(TypedStoreTest, ChannelKeysAreSeparateEntries) {
    // The channel number goes in front of the key as "Channel 0 Input Gain". The saves share one
    // name but use different widths and channels, and none may overwrite another.
    ASSERT_TRUE(fStore->SaveChannelUInt16(fDomain, "Input Gain", 0, 11));
    ASSERT_TRUE(fStore->SaveChannelUInt8(fDomain, "Input Gain", 2, 200));
    // The largest channel number shows that it is written as unsigned; a signed conversion would
    // give "Channel -1".
    ASSERT_TRUE(fStore->SaveChannelUInt32(fDomain, "Input Gain", 4294967295u, 7));
    ASSERT_TRUE(fStore->SaveUInt16(fDomain, "Input Gain", 22));
    EXPECT_EQ(FileInteger(fDomain, "Channel 0 Input Gain"), 11);
    EXPECT_EQ(FileInteger(fDomain, "Channel 2 Input Gain"), -56);
    EXPECT_EQ(FileInteger(fDomain, "Channel 4294967295 Input Gain"), 7);
    EXPECT_EQ(FileInteger(fDomain, "Input Gain"), 22);

    UInt16 sixteen = 0;
    UInt8 eight = 0;
    UInt32 thirtyTwo = 0;
    EXPECT_TRUE(fStore->LoadChannelUInt16(fDomain, "Input Gain", 0, &sixteen));
    EXPECT_EQ(sixteen, 11);
    EXPECT_TRUE(fStore->LoadChannelUInt8(fDomain, "Input Gain", 2, &eight));
    EXPECT_EQ(eight, 200);
    EXPECT_TRUE(fStore->LoadChannelUInt32(fDomain, "Input Gain", 4294967295u, &thirtyTwo));
    EXPECT_EQ(thirtyTwo, 7u);
    // Channel 1 was not saved. The load must not fall back to the plain "Input Gain" entry, which
    // exists and holds 22.
    EXPECT_FALSE(fStore->LoadChannelUInt16(fDomain, "Input Gain", 1, &sixteen));
}

TEST_F(TypedStoreTest, KeysAreMacRomanText) {
    // 0x8A is a-umlaut in Mac OS Roman.
    ASSERT_TRUE(fStore->SaveUInt16(fDomain, "Gain \x8A", 3));
    // The file is searched with the UTF-8 form of the same letter, so it matches if the store read
    // the byte 0x8A as Mac OS Roman.
    EXPECT_EQ(FileInteger(fDomain, "Gain \xC3\xA4"), 3);
}

// ---- The dictionary cache

TEST_F(TypedStoreTest, CacheHoldsSavesUntilItIsWritten) {
    // Something must be in the file before the cache is loaded, so that the later checks can tell
    // the cached copy from the current file.
    SetFileInteger(fDomain, "Kept", 1);
    const std::string before = ReadFile(SettingsPath(kDomainName));
    EXPECT_TRUE(fStore->LoadDictionaryCache(fDomain));
    ASSERT_TRUE(fStore->SaveUInt16(fDomain, "Input Gain", 16));
    EXPECT_EQ(ReadFile(SettingsPath(kDomainName)), before) << "the file is untouched while cached";
    UInt16 gain = 0;
    EXPECT_TRUE(fStore->LoadUInt16(fDomain, "Input Gain", &gain));
    EXPECT_EQ(gain, 16);

    // Another process's change is not seen through the cache.
    SetFileInteger(fDomain, "Kept", 2);
    UInt16 kept = 0;
    EXPECT_TRUE(fStore->LoadUInt16(fDomain, "Kept", &kept));
    EXPECT_EQ(kept, 1);

    // The whole dictionary is written as the cache holds it: Kept as loaded, plus the new Input
    // Gain. The 2 written to the file in the meantime is lost, and Kept is 1 again.
    EXPECT_TRUE(fStore->SaveDictionaryCache(fDomain));
    EXPECT_EQ(FileInteger(fDomain, "Input Gain"), 16);
    EXPECT_EQ(FileInteger(fDomain, "Kept"), 1) << "the cached dictionary replaced the file";
    // The cache stays open after a save.
    ASSERT_TRUE(fStore->SaveUInt16(fDomain, "Input Gain", 17));
    EXPECT_EQ(FileInteger(fDomain, "Input Gain"), 16);
}

TEST_F(TypedStoreTest, ClosingTheCacheDropsItsChanges) {
    // The domain has no file yet. Opening a cache for it still succeeds, and the check below that
    // no file exists shows that opening does not create one.
    EXPECT_TRUE(fStore->LoadDictionaryCache(fDomain));
    ASSERT_TRUE(fStore->SaveUInt16(fDomain, "Input Gain", 16));
    // A null value for a key the cache does not hold counts as success.
    ASSERT_TRUE(fStore->SetAppValue(CFSTR("Removed"), nullptr, fDomain));
    fStore->CloseDictionaryCache(fDomain);
    EXPECT_FALSE(Exists(SettingsPath(kDomainName)));
    EXPECT_FALSE(fStore->SaveDictionaryCache(fDomain)) << "no cache any more";
    // Without the cache the next save goes to the file.
    ASSERT_TRUE(fStore->SaveUInt16(fDomain, "Input Gain", 18));
    EXPECT_EQ(FileInteger(fDomain, "Input Gain"), 18);
}

TEST_F(TypedStoreTest, OtherDomainsGoToTheirFilesWhileACacheIsOpen) {
    EXPECT_TRUE(fStore->LoadDictionaryCache(fDomain));
    // The refusal must leave the first cache in place, which the rest of the test depends on.
    EXPECT_FALSE(fStore->LoadDictionaryCache(fOther)) << "one cache at a time";
    ASSERT_TRUE(fStore->SaveUInt16(fOther, "Input Gain", 5));
    EXPECT_EQ(FileInteger(fOther, "Input Gain"), 5);
    EXPECT_FALSE(fStore->SaveDictionaryCache(fOther));
    fStore->CloseDictionaryCache(fOther);  // not the cached domain: nothing happens

    // The refused save and the close for the other domain left this cache open, so the value stays
    // out of the file until the matching save.
    ASSERT_TRUE(fStore->SaveUInt16(fDomain, "Input Gain", 6));
    EXPECT_FALSE(Exists(SettingsPath(kDomainName)));
    EXPECT_TRUE(fStore->SaveDictionaryCache(fDomain));
    EXPECT_EQ(FileInteger(fDomain, "Input Gain"), 6);
}

TEST_F(TypedStoreTest, CacheDomainComparisonIsCaseSensitive) {
    // The same letters as the cached domain in capitals. A comparison that ignored case would put
    // the 9 into the cache instead of a file.
    CFHolder<CFStringRef> upper(MakeCFString("COM.VELTO.STOREDOMAIN"));
    EXPECT_TRUE(fStore->LoadDictionaryCache(fDomain));
    ASSERT_TRUE(fStore->SaveUInt16(upper.get(), "Input Gain", 9));
    EXPECT_EQ(FileInteger(upper.get(), "Input Gain"), 9);
    UInt16 gain = 0;
    EXPECT_FALSE(fStore->LoadUInt16(fDomain, "Input Gain", &gain)) << "the cache never saw it";
}

TEST_F(TypedStoreTest, CacheOfAnUnreadableFileStartsEmpty) {
    // The text is not a property list. Loading the cache still reports success, and the cache
    // holds no entries.
    WriteFile(SettingsPath(kDomainName), "damaged");
    EXPECT_TRUE(fStore->LoadDictionaryCache(fDomain));
    UInt16 gain = 0;
    EXPECT_FALSE(fStore->LoadUInt16(fDomain, "Input Gain", &gain));
    EXPECT_FALSE(fStore->LoadDictionaryCache(nullptr));
}

TEST_F(TypedStoreTest, CacheWithoutALocationStaysClosed) {
    CFHolder<CFStringRef> longDomain(MakeCFString(std::string(1100, 'd')));
    EXPECT_FALSE(fStore->LoadDictionaryCache(longDomain.get()));
    // Since one cache can be open at a time, this load could not succeed if the failed one had
    // kept its place.
    EXPECT_TRUE(fStore->LoadDictionaryCache(fDomain)) << "the failed attempt left no cache behind";
}

TEST_F(TypedStoreTest, DestroyingTheStoreDropsAnOpenCacheUnwritten) {
    EXPECT_TRUE(fStore->LoadDictionaryCache(fDomain));
    ASSERT_TRUE(fStore->SaveUInt16(fDomain, "Input Gain", 16));
    // Taken while the cache still holds its reference. Nothing else retains or releases the string
    // before the second count, so the difference of one is the cache's own.
    const CFIndex domainReferences = CFGetRetainCount(fDomain);
    fStore = NSRef<VeltoShDrCantorUsbPreferences>();
    EXPECT_FALSE(Exists(SettingsPath(kDomainName)));
    EXPECT_EQ(CFGetRetainCount(fDomain), domainReferences - 1) << "the cached domain was released";
}

}  // namespace
