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

char *CallLog::Place(Share &share, std::size_t size) {
    // Every block but the last holds lines; the last may have lost them all
    // (then it goes, so a block made for one long line is not kept).
    auto &blocks = share.blocks;
    if (!blocks.empty() && blocks.back().lines == 0) {
        Retire(blocks.back());
        blocks.pop_back();
    }
    if (blocks.empty() || blocks.back().size - blocks.back().used < size) {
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
        blocks.push_back(std::move(block));
    }
    Block &block = blocks.back();
    char *at = block.data.get() + block.used;
    block.used += size;
    ++block.lines;
    return at;
}

void CallLog::DropOldest(Share &share) {
    const Line &oldest = share.lines.front();
    share.bytes -= oldest.size + 1;
    fBytes -= oldest.size + 1;
    --fLines;
    if (oldest.device != 0) {
        auto index = share.byDevice.find(oldest.device);
        index->second.numbers.pop_front();
        index->second.bytes -= oldest.size;
        if (index->second.numbers.empty()) share.byDevice.erase(index);
    }
    share.lines.pop_front();
    ++share.first;
    if (--share.blocks.front().lines != 0 || share.blocks.size() == 1) return;
    Retire(share.blocks.front());
    share.blocks.pop_front();
}

void CallLog::Add(std::uint64_t device, std::string_view line, Clock::time_point when, std::uint32_t account) {
    auto &share = fShares[account];
    char *text = Place(share, line.size());
    if (!line.empty()) std::memcpy(text, line.data(), line.size());
    if (device != 0) {
        auto &index = share.byDevice[device];
        index.numbers.push_back(share.first + share.lines.size());
        index.bytes += line.size();
    }
    share.lines.push_back(Line{text, line.size(), device, fNextOrder++, when});
    share.bytes += line.size() + 1;
    fBytes += line.size() + 1;
    ++fLines;
    while (share.lines.size() > fMaxLines || share.bytes > fMaxBytes) DropOldest(share);
    if (share.lines.empty()) {
        if (!share.blocks.empty()) Retire(share.blocks.back());
        fShares.erase(account);
    }
}

std::pair<std::size_t, std::size_t> CallLog::Measure(std::uint64_t device) const {
    if (device == 0) return {fLines, fBytes - fLines};
    std::size_t lines = 0, bytes = 0;
    for (const auto &[account, share] : fShares) {
        auto index = share.byDevice.find(device);
        if (index == share.byDevice.end()) continue;
        lines += index->second.numbers.size();
        bytes += index->second.bytes;
    }
    return {lines, bytes};
}

void CallLog::CopyLines(std::uint64_t device, Copy &out, bool textOnly) const {
    out.text.clear();
    out.lines.clear();
    // The lines of each share that are copied, merged by the order they were added in.
    struct Source {
        const Share *share;
        const std::deque<std::uint64_t> *numbers;  // null: all its lines
        std::size_t next = 0;
        std::size_t Count() const { return numbers ? numbers->size() : share->lines.size(); }
        const Line &At(std::size_t i) const {
            return numbers ? share->lines[(*numbers)[i] - share->first] : share->lines[i];
        }
    };
    std::vector<Source> sources;
    for (const auto &[account, share] : fShares) {
        if (device == 0) {
            sources.push_back(Source{&share, nullptr});
            continue;
        }
        auto index = share.byDevice.find(device);
        if (index != share.byDevice.end()) sources.push_back(Source{&share, &index->second.numbers});
    }
    const auto [count, bytes] = Measure(device);
    out.text.reserve(bytes + count);
    if (!textOnly) out.lines.reserve(count);
    for (;;) {
        Source *oldest = nullptr;
        for (auto &source : sources)
            if (source.next < source.Count() && (!oldest || source.At(source.next).order < oldest->At(oldest->next).order))
                oldest = &source;
        if (!oldest) break;
        const Line &line = oldest->At(oldest->next++);
        if (!textOnly) out.lines.push_back(Copy::Line{out.text.size(), line.size, line.when});
        out.text.append(line.text, line.size);
        out.text.push_back('\n');
    }
}

}  // namespace CantorEmulator
