/*
 * Stores log lines as text in blocks and trims them from the oldest end. Add has Place reserve
 * room, records the line under a running sequence number, then calls DropOldest until both limits
 * hold. Lines leave in the order they came, so the front entries of the line list, the block list
 * and the device's index belong together and dropping needs no search.
 */
#include "CallLog.h"

#include <algorithm>
#include <cstring>

namespace CantorEmulator {

namespace {
// Lines longer than this get a block of their own size.
constexpr std::size_t kBlockSize = 64 * 1024;
}  // namespace

// Only one spare is held: moving a block in frees the previous one.
void CallLog::Retire(Block &block) {
    if (block.size == kBlockSize) fSpare = std::move(block);
}

char *CallLog::Place(std::size_t size) {
    // Every block but the last holds lines; the last may have lost them all
    // (then it goes, so a block made for one long line is not kept).
    if (!fBlocks.empty() && fBlocks.back().lines == 0) {
        Retire(fBlocks.back());
        fBlocks.pop_back();
    }
    // A line never spans two blocks. With 65500 of 65536 bytes used, a 40-byte line starts a new
    // block and the last 36 bytes stay unused.
    if (fBlocks.empty() || fBlocks.back().size - fBlocks.back().used < size) {
        Block block;
        if (size <= kBlockSize && fSpare.data) {
            block = std::move(fSpare);
            fSpare = Block{};
        } else {
            block.size = std::max(size, kBlockSize);
            block.data = std::make_unique_for_overwrite<char[]>(block.size);
        }
        block.used = 0;
        block.lines = 0;
        fBlocks.push_back(std::move(block));
    }
    Block &block = fBlocks.back();
    char *at = block.data.get() + block.used;
    block.used += size;
    ++block.lines;
    return at;
}

void CallLog::DropOldest() {
    fBytes -= fLines.front().size + 1;
    if (const auto device = fLines.front().device; device != 0) {
        auto index = fByDevice.find(device);
        index->second.pop_front();
        if (index->second.empty()) fByDevice.erase(index);
    }
    fLines.pop_front();
    ++fFirst;
    // The last block stays even when empty, for Place to deal with.
    if (--fBlocks.front().lines != 0 || fBlocks.size() == 1) return;
    Retire(fBlocks.front());
    fBlocks.pop_front();
}

void CallLog::Add(std::uint64_t device, std::string_view line, Clock::time_point when) {
    char *text = Place(line.size());
    // An empty view may have a null pointer, which memcpy must not be given.
    if (!line.empty()) std::memcpy(text, line.data(), line.size());
    if (device != 0) fByDevice[device].push_back(fFirst + fLines.size());
    fLines.push_back(Line{text, line.size(), device, when});
    fBytes += line.size() + 1;
    while (fLines.size() > fMaxLines || fBytes > fMaxBytes) DropOldest();
}

void CallLog::CopyLines(std::uint64_t device, Copy &out) const {
    out.text.clear();
    out.lines.clear();
    const std::deque<std::uint64_t> *numbers = nullptr;
    if (device != 0) {
        auto index = fByDevice.find(device);
        if (index == fByDevice.end()) return;
        numbers = &index->second;
    }
    const std::size_t count = numbers ? numbers->size() : fLines.size();
    // Turns a sequence number into a position: with fFirst at 10, number 13 is fLines[3].
    auto at = [&](std::size_t i) -> const Line & { return numbers ? fLines[(*numbers)[i] - fFirst] : fLines[i]; };
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) bytes += at(i).size;
    out.text.reserve(bytes);
    out.lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Line &line = at(i);
        out.lines.push_back(Copy::Line{out.text.size(), line.size, line.when});
        out.text.append(line.text, line.size);
    }
}

}  // namespace CantorEmulator
