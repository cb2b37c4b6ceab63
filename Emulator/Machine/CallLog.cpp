#include "CallLog.h"

#include <algorithm>
#include <cstring>

namespace CantorEmulator {

namespace {
// Lines longer than this get a block of their own size.
constexpr std::size_t kBlockSize = 64 * 1024;
}  // namespace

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
    fLines.pop_front();
    if (--fBlocks.front().lines != 0 || fBlocks.size() == 1) return;
    Retire(fBlocks.front());
    fBlocks.pop_front();
}

void CallLog::Add(std::uint64_t device, std::string_view line, Clock::time_point when) {
    char *text = Place(line.size());
    if (!line.empty()) std::memcpy(text, line.data(), line.size());
    fLines.push_back(Line{text, line.size(), device, when});
    fBytes += line.size() + 1;
    while (fLines.size() > fMaxLines || fBytes > fMaxBytes) DropOldest();
}

void CallLog::CopyLines(std::uint64_t device, Copy &out) const {
    out.text.clear();
    out.lines.clear();
    std::size_t bytes = 0, count = 0;
    for (const auto &line : fLines)
        if (device == 0 || line.device == device) {
            bytes += line.size;
            ++count;
        }
    out.text.reserve(bytes);
    out.lines.reserve(count);
    for (const auto &line : fLines) {
        if (device != 0 && line.device != device) continue;
        out.lines.push_back(Copy::Line{out.text.size(), line.size, line.when});
        out.text.append(line.text, line.size);
    }
}

}  // namespace CantorEmulator
