// The machine's call log: each account's newest lines within a count and a
// byte limit. Every line belongs to the account whose request made it, and
// an account's lines make room only for its own: one account's flood never
// pushes out another's lines. Every call of every client adds a line, so
// adding one allocates nothing in the steady state: an account's lines are
// stored back to back in large blocks, a block is reused once its last line
// has been dropped, and the index of lines grows in chunks. Each device's
// lines are indexed too (an index that grows in chunks as well, made at a
// device's first line and gone with its last), so copying one device's
// lines costs what they hold, not what the whole log holds (the machine's
// lock is held meanwhile). Not thread-safe (the machine's lock guards it).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace CantorEmulator {

class CallLog {
public:
    using Clock = std::chrono::steady_clock;

    // Keeps at most `maxLines` lines and at most `maxBytes` bytes of them
    // (a line counting its length and a line break) of each account.
    CallLog(std::size_t maxLines, std::size_t maxBytes) : fMaxLines(maxLines), fMaxBytes(maxBytes) {}

    void Add(std::uint64_t device, std::string_view line, Clock::time_point when, std::uint32_t account = 0);

    // The lines of one device (0: all) of every account, oldest first,
    // copied in one piece so that the caller can turn them into strings
    // after giving up its lock; the text alone is what `calls` prints.
    struct Copy {
        std::string text;  // the lines, each followed by a line break
        struct Line {
            std::size_t offset;
            std::size_t size;  // without its line break
            Clock::time_point when;
        };
        std::vector<Line> lines;  // left empty when only the text is asked for
    };
    void CopyLines(std::uint64_t device, Copy &out, bool textOnly = false) const;
    // What CopyLines(device) would copy: its lines and their bytes (line
    // breaks not counted).
    std::pair<std::size_t, std::size_t> Measure(std::uint64_t device) const;

    // Of every account.
    std::size_t Lines() const { return fLines; }
    std::size_t Bytes() const { return fBytes; }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::size_t used = 0;
        std::size_t lines = 0;  // lines still kept in it
    };
    struct Line {
        const char *text;
        std::size_t size;
        std::uint64_t device;
        std::uint64_t order;  // across accounts: the order lines were added in
        Clock::time_point when;
    };
    struct DeviceIndex {
        std::deque<std::uint64_t> numbers;  // sequence numbers within the share, oldest first
        std::size_t bytes = 0;
    };
    // One account's lines.
    struct Share {
        std::deque<Line> lines;
        // Sequence numbers of each device's lines (device 0, lines of no
        // device, is not indexed); lines.front() has number first.
        std::unordered_map<std::uint64_t, DeviceIndex> byDevice;
        std::uint64_t first = 0;
        std::deque<Block> blocks;  // oldest first; lines are added to the last
        std::size_t bytes = 0;
    };
    char *Place(Share &share, std::size_t size);
    void Retire(Block &block);
    void DropOldest(Share &share);

    std::size_t fMaxLines;
    std::size_t fMaxBytes;
    std::map<std::uint32_t, Share> fShares;  // accounts with lines
    Block fSpare;                            // a standard block kept for reuse
    std::uint64_t fNextOrder = 0;
    std::size_t fLines = 0;
    std::size_t fBytes = 0;
};

}  // namespace CantorEmulator
