#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CallLog.h"

using namespace CantorEmulator;

namespace {

std::vector<std::string> Lines(const CallLog &log, std::uint64_t device = 0) {
    CallLog::Copy copy;
    log.CopyLines(device, copy);
    std::vector<std::string> out;
    for (const auto &line : copy.lines) out.emplace_back(copy.text, line.offset, line.size);
    return out;
}

CallLog::Clock::time_point At(int us) { return CallLog::Clock::time_point(std::chrono::microseconds(us)); }

}  // namespace

TEST(CallLogTest, KeepsTheNewestLinesWithinBothLimits) {
    struct Case {
        const char *what;
        std::size_t maxLines, maxBytes;
        std::vector<std::string> added, kept;
    } cases[] = {
        {"all fit", 10, 100, {"a", "bb", "ccc"}, {"a", "bb", "ccc"}},
        {"line limit", 2, 100, {"a", "bb", "ccc"}, {"bb", "ccc"}},
        // A line counts its length and its line break: "bb\nccc\n" is 7.
        {"byte limit", 10, 7, {"a", "bb", "ccc"}, {"bb", "ccc"}},
        {"byte limit exactly met", 10, 9, {"a", "bb", "ccc"}, {"a", "bb", "ccc"}},
        {"a line over the byte limit leaves nothing", 10, 3, {"a", "four"}, {}},
        {"empty lines", 10, 100, {"", "x", ""}, {"", "x", ""}},
    };
    for (const auto &c : cases) {
        CallLog log(c.maxLines, c.maxBytes);
        for (const auto &line : c.added) log.Add(1, line, At(0));
        EXPECT_EQ(Lines(log), c.kept) << c.what;
        std::size_t bytes = 0;
        for (const auto &line : c.kept) bytes += line.size() + 1;
        EXPECT_EQ(log.Bytes(), bytes) << c.what;
        EXPECT_EQ(log.Lines(), c.kept.size()) << c.what;
    }
}

TEST(CallLogTest, CopiesOneDeviceOrAllWithTheirTimes) {
    CallLog log(10, 1000);
    log.Add(1, "1 one", At(5));
    log.Add(2, "2 two", At(6));
    log.Add(1, "1 three", At(7));
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"1 one", "2 two", "1 three"}));
    EXPECT_EQ(Lines(log, 1), (std::vector<std::string>{"1 one", "1 three"}));
    EXPECT_EQ(Lines(log, 3), std::vector<std::string>{});
    CallLog::Copy copy;
    log.CopyLines(2, copy);
    ASSERT_EQ(copy.lines.size(), 1u);
    EXPECT_EQ(copy.lines[0].when, At(6));
}

// Each device's lines are found through their own index: as the oldest
// lines of the log go, a device keeps exactly its newest lines, and a device
// whose lines have all gone has none.
TEST(CallLogTest, OneDeviceKeepsItsNewestLinesAsTheOldestGo) {
    CallLog log(5, 1000);
    std::vector<std::string> added;
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t device = i < 30 ? 1 + i % 3 : (i % 2 ? 0 : 4);
        added.push_back(std::to_string(device) + " line " + std::to_string(i));
        log.Add(device, added.back(), At(i));
    }
    // Kept: lines 35-39, of device 4 (36, 38) and of no device (35, 37, 39).
    EXPECT_EQ(Lines(log, 4), (std::vector<std::string>{"4 line 36", "4 line 38"}));
    for (std::uint64_t gone : {1, 2, 3}) EXPECT_EQ(Lines(log, gone), std::vector<std::string>{}) << gone;
    EXPECT_EQ(Lines(log), std::vector<std::string>(added.end() - 5, added.end()));
    log.Add(2, "2 back", At(40));  // line 35 goes
    log.Add(0, "0 more", At(41));  // line 36 goes
    EXPECT_EQ(Lines(log, 2), std::vector<std::string>{"2 back"});
    EXPECT_EQ(Lines(log, 4), std::vector<std::string>{"4 line 38"});
}

// Lines are stored back to back in blocks that are reused as the oldest
// lines go: many turns of the log, with lines of every size up to several
// blocks, keep every line intact.
TEST(CallLogTest, LinesStayIntactAcrossManyTurnsOfTheLog) {
    const std::size_t maxBytes = 300 * 1024;
    CallLog log(1000, maxBytes);
    std::vector<std::string> added;
    for (int i = 0; i < 5000; ++i) {
        std::size_t size = i % 97 == 0 ? 150 * 1024 + i : static_cast<std::size_t>(i % 300);
        std::string line(size, static_cast<char>('a' + i % 26));
        line += std::to_string(i);
        added.push_back(line);
        log.Add(1, line, At(i));
    }
    auto kept = Lines(log);
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(log.Lines(), 1000u);
    EXPECT_LE(log.Bytes(), maxBytes);
    std::vector<std::string> newest(added.end() - static_cast<std::ptrdiff_t>(kept.size()), added.end());
    EXPECT_EQ(kept, newest);
    // Nothing newer could have been dropped: one more of the oldest would
    // break a limit.
    std::size_t bytes = log.Bytes() + added[added.size() - kept.size() - 1].size() + 1;
    EXPECT_TRUE(kept.size() == 1000 || bytes > maxBytes);
}

// Each account's lines make room only for its own: a flood of one account
// leaves another's lines as they were, and the lines of every account are
// copied in the order they came.
TEST(CallLogTest, OneAccountsFloodKeepsAnotherAccountsLines) {
    CallLog log(3, 1000);
    log.Add(1, "1 root a", At(0), 0);
    log.Add(1, "1 other a", At(1), 65534);
    log.Add(2, "2 root b", At(2), 0);
    for (int i = 0; i < 1000; ++i) log.Add(1, "1 flood " + std::to_string(i), At(3 + i), 65534);
    log.Add(1, "1 root c", At(2000), 0);
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"1 root a", "2 root b", "1 flood 997", "1 flood 998", "1 flood 999",
                                                    "1 root c"}));
    EXPECT_EQ(Lines(log, 1), (std::vector<std::string>{"1 root a", "1 flood 997", "1 flood 998", "1 flood 999", "1 root c"}));
    EXPECT_EQ(log.Lines(), 6u);
    EXPECT_EQ(log.Measure(1), (std::pair<std::size_t, std::size_t>{5, 8 + 3 * 11 + 8}));
    // A line over an account's byte limit leaves that account nothing, and the others as they were.
    log.Add(2, std::string(2000, 'x'), At(2001), 65534);
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"1 root a", "2 root b", "1 root c"}));
}
