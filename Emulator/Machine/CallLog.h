// The machine's call log: the newest lines within a count and a byte limit.
// Every call of every client adds a line, so adding one allocates nothing
// in the steady state: lines are stored back to back in large blocks, a
// block is reused once its last line has been dropped, and the index of
// lines grows in chunks. Each device's lines are indexed too (an index that
// grows in chunks as well, made at a device's first line and gone with its
// last), so copying one device's lines costs what they hold, not what the
// whole log holds (the machine's lock is held meanwhile). Not thread-safe
// (the machine's lock guards it).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
    // (a line counting its length and a line break).
    CallLog(std::size_t maxLines, std::size_t maxBytes) : fMaxLines(maxLines), fMaxBytes(maxBytes) {}

    void Add(std::uint64_t device, std::string_view line, Clock::time_point when);

    // The lines of one device (0: all), oldest first, copied in one piece so
    // that the caller can turn them into strings after giving up its lock.
    struct Copy {
        std::string text;  // the lines back to back
        struct Line {
            std::size_t offset;
            std::size_t size;
            Clock::time_point when;
        };
        std::vector<Line> lines;
    };
    void CopyLines(std::uint64_t device, Copy &out) const;

    std::size_t Lines() const { return fLines.size(); }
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
        Clock::time_point when;
    };
    char *Place(std::size_t size);
    void Retire(Block &block);
    void DropOldest();

    std::size_t fMaxLines;
    std::size_t fMaxBytes;
    std::deque<Line> fLines;
    // Sequence numbers of each device's lines, oldest first (device 0, lines
    // of no device, is not indexed); fLines.front() has number fFirst.
    std::unordered_map<std::uint64_t, std::deque<std::uint64_t>> fByDevice;
    std::uint64_t fFirst = 0;
    std::deque<Block> fBlocks;  // oldest first; lines are added to the last
    Block fSpare;               // a standard block kept for reuse
    std::size_t fBytes = 0;
};

}  // namespace CantorEmulator
