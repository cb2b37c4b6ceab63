// The versions text, CreateVersionString: and GetVersionNum::.
#include <fstream>
#include <string>

#include "CFPreferences_SharedAppValue.h"
#include "PaneTestSupport.h"

namespace {

// The software version is on the first line and the firmware version on the second.
std::string VersionsText(VeltoUsbCantorPreferencePane *pane) { return AppKitQt::ToUTF8(pane->mVersions->stringValue()); }

// Writes the highest byte first, as resource files need, whatever the byte order of the machine:
// 256 becomes 00 00 01 00.
void Put32(std::string &s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}
void Put16(std::string &s, std::uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
}

// A classic resource file holding one resource of the type and id.
std::string ResourceFile(const std::string &type, std::int16_t id, const std::string &data) {
    // The data block is a 4-byte length followed by the data. For 4 bytes of data the body is 8
    // bytes long, so the map starts at 256 + 8 = 264.
    std::string body;
    Put32(body, static_cast<std::uint32_t>(data.size()));
    body += data;
    const std::uint32_t dataOffset = 256, mapOffset = dataOffset + static_cast<std::uint32_t>(body.size());
    std::string map(16, '\0');  // the header copy
    Put32(map, 0);              // next map
    Put16(map, 0);              // file reference
    Put16(map, 0);              // attributes
    // Counted from the start of the map: 16 bytes of header copy, 4 for the next map, and four
    // 2-byte fields up to and including the name list offset make 28.
    Put16(map, 28);             // type list offset
    Put16(map, 0xFFFF);         // name list offset: none
    Put16(map, 0);              // one type (count - 1)
    map += type;
    Put16(map, 0);              // one resource of it
    // The type list starts with its 2-byte count, then 4 bytes of type, 2 of resource count and 2
    // for this offset, 10 in all. This holds only for a four-character type.
    Put16(map, 10);             // its reference list, from the type list
    Put16(map, static_cast<std::uint16_t>(id));
    Put16(map, 0xFFFF);         // no name
    Put32(map, 0);              // attributes 0, data at 0
    Put32(map, 0);              // handle
    std::string file;
    Put32(file, dataOffset);
    Put32(file, mapOffset);
    Put32(file, static_cast<std::uint32_t>(body.size()));
    Put32(file, static_cast<std::uint32_t>(map.size()));
    // The four header fields fill 16 bytes. Padding to 256 puts the body where dataOffset says it
    // is.
    file.resize(dataOffset, '\0');
    return file + body + map;
}

}  // namespace

TEST_F(PaneTest, WithoutSoftwareVersionOrDeviceBothVersionLinesAreNotAvailable) {
    fEmulator.Check({"kext", "remove"});
    ASSERT_NE(MakePane(), nullptr);
    EXPECT_EQ(VersionsText(fPane), "(n/a)\n(n/a)");
}

// A firmware value other than zero wins over the bcd, so 0x0123 gives 1.23 although the bcd is
// 0x0999. With firmware 0 the bcd is shown instead, and 0x0110 gives 1.10.
TEST_F(PaneTest, FirmwareComesFromTheDriverOrFromTheDevicesBcdWhenTheDriverSaysZero) {
    struct Case {
        std::uint32_t firmware;
        std::uint32_t bcd;
        const char *shown;
    } cases[] = {
        {0x0123, 0x0999, "1.23"}, {0x1234, 0x0999, "12.34"}, {0, 0x0100, "1.00"}, {0, 0x1000, "10.00"}, {0, 0x0110, "1.10"},
    };
    CFHolder<CFStringRef> domain(MakeCFString(kPrefAppName));
    // The software line is read from the shared settings under this key, so it must be stored
    // before the first pane loads. It then serves all rows.
    ASSERT_TRUE(CFPreferences_SetSharedAppValue(CFSTR("CFBundleShortVersionString"), CFSTR("1.9.1"), domain.get()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        auto id = fEmulator.Plug({.bcd = c.bcd, .firmware = c.firmware});
        ASSERT_NE(MakePane(), nullptr);
        EXPECT_EQ(VersionsText(fPane), std::string("1.9.1\n") + c.shown);
        DestroyPane();
        fEmulator.Unplug(id);
    }
}

// 0x1234 splits into 12 before the point and 34 after it. A leading zero is dropped before the
// point but kept after it, so 0x0102 gives 1.02, and the upper half of 0xABCD0102 is ignored.
TEST_F(PaneTest, FirmwareTextIsMadeFromTheFourLowNibbles) {
    fEmulator.Check({"kext", "remove"});
    ASSERT_NE(MakePane(), nullptr);
    struct Case {
        std::uint32_t bcd;
        const char *text;
    } cases[] = {{0x0102, "1.02"}, {0x1234, "12.34"}, {0, "0.00"}, {0xABCD0102, "1.02"}};
    for (const auto &c : cases) {
        fPane->SetFirmwareVersion(c.bcd);
        // Setting the number is followed by an explicit rebuild of the text, which is what the
        // check reads.
        fPane->setVersionString();
        EXPECT_EQ(VersionsText(fPane), std::string("(n/a)\n") + c.text);
    }
}

TEST_F(PaneTest, VersionStringsOfNumVersions) {
    fEmulator.Check({"kext", "remove"});
    ASSERT_NE(MakePane(), nullptr);
    // The first byte is the major version in BCD, and the second holds minor and bug digits: 0x01,
    // 0x23 gives 1.2.3. A zero bug digit is left out, a zero minor is kept. The stage adds a
    // letter and the last byte in decimal, except for a final version with 0 there. An unknown
    // stage shows as a question mark.
    struct Case {
        NumVersion version;
        const char *text;
    } cases[] = {
        {{0x01, 0x23, finalStage, 0}, "1.2.3"},  {{0x10, 0x20, betaStage, 4}, "10.2b4"}, {{0x02, 0x10, developStage, 12}, "2.1d12"},
        {{0x00, 0x05, alphaStage, 1}, "0.0.5a1"}, {{0x01, 0x00, finalStage, 3}, "1.0f3"}, {{0x01, 0x00, 0x33, 1}, "1.0?1"},
    };
    for (const auto &c : cases) EXPECT_EQ(AppKitQt::ToUTF8(fPane->CreateVersionString(c.version)), c.text);
}

TEST_F(PaneTest, GetVersionNumReadsTheVersionResourceOfAFilesDataFork) {
    fEmulator.Check({"kext", "remove"});
    ASSERT_NE(MakePane(), nullptr);
    std::string good = Root() + "/good.rsrc", other = Root() + "/other.rsrc", broken = Root() + "/broken.rsrc",
                shortOne = Root() + "/short.rsrc";
    // The explicit length is needed because the last byte is zero and would otherwise end the
    // string early. The text after the four version bytes must be ignored.
    WriteFile(good, ResourceFile("vers", 1, std::string("\x01\x23\x80\x00", 4) + "more bytes of the resource"));
    // The type is right but the id is 2, so a lookup by type alone would wrongly succeed.
    WriteFile(other, ResourceFile("vers", 2, std::string("\x01\x23\x80\x00", 4)));
    std::string damaged = ResourceFile("vers", 1, std::string("\x01\x23\x80\x00", 4));
    // Byte 4 is the highest byte of the map offset, so 0x00000108 becomes 0x7F000108.
    damaged[4] = '\x7F';  // the map offset points far outside the file
    WriteFile(broken, damaged);
    // Two bytes are too few to fill a NumVersion.
    WriteFile(shortOne, ResourceFile("vers", 1, "\x01\x02"));

    NumVersion v{};
    EXPECT_TRUE(fPane->GetVersionNum(good.c_str(), &v));
    EXPECT_EQ(AppKitQt::ToUTF8(fPane->CreateVersionString(v)), "1.2.3");
    struct Case {
        std::string path;
    } misses[] = {{other}, {broken}, {shortOne}, {Root() + "/missing.rsrc"}, {""}};
    for (const auto &m : misses) {
        // The nines show that a failed read leaves the caller's value alone.
        NumVersion untouched{9, 9, 9, 9};
        EXPECT_FALSE(fPane->GetVersionNum(m.path.c_str(), &untouched)) << m.path;
        EXPECT_EQ(untouched.majorRev, 9);
    }
    EXPECT_FALSE(fPane->GetVersionNum(good.c_str(), nullptr));
    EXPECT_EQ(CurResFile(), -1);  // every file it opened is closed again
}
