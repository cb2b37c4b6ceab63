/*
 * Checks that device table text becomes entries found by USB vendor and product, and that a
 * mistake costs as little as possible. Text goes in through Parse and files through
 * LoadDeviceTable, and both collect error lines in a list beside the table. A malformed section is
 * left out while the others stay, whereas a file that is missing or too large gives no table at
 * all.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "DeviceTable.h"

using namespace CantorHostMachine;

namespace {

DeviceTable Parse(const std::string &text, std::vector<std::string> *errorsOut = nullptr) {
    std::vector<std::string> errors;
    auto table = ParseDeviceTable(text, errors);
    if (errorsOut) *errorsOut = errors;
    return table;
}

}  // namespace

TEST(DeviceTable, ShippedTableHasTheCantorsClassCompliantControls) {
    std::vector<std::string> errors;
    auto table = LoadDeviceTable(CANTOR_DEVICE_TABLE, errors);
    ASSERT_TRUE(table);
    // The message after << is evaluated on failure only, when errors is not empty, so front() is
    // valid there.
    EXPECT_TRUE(errors.empty()) << errors.front();
    ASSERT_EQ(table->entries.size(), 1u);
    const auto *cantor = table->Find(0xE4A2, 0x3C17);
    ASSERT_NE(cantor, nullptr);
    EXPECT_EQ(cantor->name, "Cantor");
    EXPECT_EQ(cantor->Control(MixerValue::InputGain).name, "Mic Capture Volume");
    EXPECT_EQ(cantor->Control(MixerValue::OutputVolume).name, "Speaker Playback Volume");
    EXPECT_EQ(cantor->Control(MixerValue::MonitorMix).name, "Mic Playback Volume");
    // A control without a dB scale spans the pane's slider range.
    EXPECT_EQ(cantor->Control(MixerValue::InputGain).linearLowCentiDb, 0);
    EXPECT_EQ(cantor->Control(MixerValue::InputGain).linearHighCentiDb, 6000);
    EXPECT_EQ(cantor->Control(MixerValue::OutputVolume).linearLowCentiDb, -6400);
    EXPECT_EQ(cantor->Control(MixerValue::MonitorMix).linearHighCentiDb, 600);
    EXPECT_EQ(table->Find(0xE4A2, 0x3C18), nullptr);
}

TEST(DeviceTable, ATryItOutEntryNeedsOnlyItsOwnControlNames) {
    std::vector<std::string> errors;
    // The text mixes forms the parser must accept: upper-case and short hex (14 is 0x0014),
    // indentation, trailing blanks, quoted and bare values, no blanks around the equals sign, and
    // a CRLF ending.
    auto table = Parse("# a headset\n"
                       "[0D8C:14]\n"
                       "  name = \"USB headset\"  \n"
                       "output-volume = \"Headset Playback Volume\"\n"
                       "input-gain=Mic Capture Volume\r\n"
                       "input-gain-linear-db = -12.5 30\n",
                       &errors);
    EXPECT_TRUE(errors.empty());
    const auto *headset = table.Find(0x0D8C, 0x0014);
    ASSERT_NE(headset, nullptr);
    EXPECT_EQ(headset->name, "USB headset");
    EXPECT_EQ(headset->Control(MixerValue::OutputVolume).name, "Headset Playback Volume");
    EXPECT_EQ(headset->Control(MixerValue::InputGain).name, "Mic Capture Volume");
    EXPECT_EQ(headset->Control(MixerValue::InputGain).linearLowCentiDb, -1250);
    EXPECT_EQ(headset->Control(MixerValue::InputGain).linearHighCentiDb, 3000);
    // A key that is not set leaves an empty control name, not an error.
    EXPECT_TRUE(headset->Control(MixerValue::MonitorMix).name.empty());
}

TEST(DeviceTable, EachProblemIsOneLineAndLeavesOnlyItsSectionOut) {
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"[e4a2]\ninput-gain = A\n", "line 1: a section is [VENDOR:PRODUCT]"},
        {"[e4a2:3c17x]\ninput-gain = A\n", "line 1: a section is"},
        {"[12345:1]\ninput-gain = A\n", "line 1: a section is"},
        {"input-gain = A\n", "line 1: a setting before the first"},
        {"[1:2]\njust words\n", "line 2: expected KEY = VALUE"},
        {"[1:2]\ninput-gain = A\nvolume = B\n", "line 3: unknown key \"volume\""},
        {"[1:2]\ninput-gain =\n", "line 2: a control name is 1 to 43 bytes"},
        {"[1:2]\ninput-gain = 12345678901234567890123456789012345678901234\n", "a control name is 1 to 43"},
        {"[1:2]\ninput-gain = A\ninput-gain-linear-db = 6 -64\n", "line 3: expected LOWEST HIGHEST"},
        {"[1:2]\ninput-gain = A\ninput-gain-linear-db = 0\n", "line 3: expected LOWEST HIGHEST"},
        {"[1:2]\ninput-gain = A\ninput-gain-linear-db = 0 6 9\n", "line 3: expected LOWEST HIGHEST"},
        {"[1:2]\ninput-gain = A\ninput-gain-linear-db = 0 1e9\n", "line 3: expected LOWEST HIGHEST"},
        {"[1:2]\nname = only a name\n", "line 1: the section names no control"},
        {"[1:2]\ninput-gain = A\n[0001:0002]\noutput-volume = B\n", "line 3: a second section for the same device"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> errors;
        // A good section follows each bad text, so the case also proves that parsing recovers. The
        // single error means that settings under a rejected header, as in the first three rows,
        // are passed over without complaints of their own.
        auto table = Parse(std::string(c.text) + "[ffff:ffff]\nmonitor-mix = Kept\n", &errors);
        ASSERT_EQ(errors.size(), 1u) << c.text;
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << c.text << " -> " << errors[0];
        EXPECT_NE(table.Find(0xFFFF, 0xFFFF), nullptr) << c.text;
        // Just the duplicate row keeps an entry for 1:2: the first section stays and the second is
        // dropped. The other rows lose theirs or had none.
        bool firstKept = std::string(c.error).find("second section") != std::string::npos;
        EXPECT_EQ(table.Find(1, 2) != nullptr, firstKept) << c.text;
    }
}

TEST(DeviceTable, AFileThatCannotBeReadOrIsTooLargeIsRefused) {
    std::vector<std::string> errors;
    EXPECT_FALSE(LoadDeviceTable("/nonexistent/host-devices.conf", errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("No such file"), std::string::npos);

    // mkstemp writes the chosen name over the X characters, so this must be a writable array.
    char path[] = "/tmp/cantor-device-table-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The block ends the stream's life, so its buffer is written out before the file is
        // loaded.
        std::ofstream out(path);
        // The run of # characters is as long as the size limit, and the section before it puts the
        // file over. A # line is a comment, so size alone causes the refusal.
        out << "[1:2]\ninput-gain = A\n" << std::string(kMaxDeviceTableBytes, '#');
    }
    errors.clear();
    EXPECT_FALSE(LoadDeviceTable(path, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("larger than"), std::string::npos);
    {
        std::ofstream out(path);
        out << "[1:2]\ninput-gain = A\nbad\n";
    }
    errors.clear();
    auto table = LoadDeviceTable(path, errors);
    ASSERT_TRUE(table);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], std::string(path) + ": line 3: expected KEY = VALUE");
    unlink(path);
}
