/*
 * Finds the rate a card is streaming at by reading the text files in its asound folder.
 * StreamingSampleRate gathers the substream folders of the card's PCMs, puts playback first, and
 * answers the first running one whose hw_params gives a rate. A folder or file that cannot be read
 * contributes nothing, so the answer falls to 0.
 */
#include "StreamRate.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <vector>

namespace CantorHostMachine {

namespace {

// "state: RUNNING" in a substream's status ("closed" when not open).
bool Running(const std::filesystem::path &status) {
    std::ifstream in(status);
    // A draining substream is still playing out its queued samples, so its rate still counts.
    for (std::string line; std::getline(in, line);)
        if (line == "state: RUNNING" || line == "state: DRAINING") return true;
    return false;
}

// "rate: 48000 (48000/1)" in its hw_params.
std::uint32_t RateOf(const std::filesystem::path &hwParams) {
    std::ifstream in(hwParams);
    constexpr std::string_view kKey = "rate: ";
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(kKey)) continue;
        std::uint32_t rate = 0;
        auto begin = line.data() + kKey.size();
        // Parsing stops at the first character that is not a digit, so "48000 (48000/1)" gives
        // 48000.
        auto [end, error] = std::from_chars(begin, line.data() + line.size(), rate);
        return error == std::errc() && end != begin ? rate : 0;
    }
    return 0;
}

}  // namespace

std::uint32_t StreamingSampleRate(const std::string &procRoot, int card) {
    namespace fs = std::filesystem;
    fs::path folder = fs::path(procRoot) / "asound" / ("card" + std::to_string(card));
    std::vector<fs::path> substreams;
    // With an error code, a folder that cannot be opened yields an empty loop instead of an
    // exception.
    std::error_code error;
    for (const auto &pcm : fs::directory_iterator(folder, error)) {
        auto name = pcm.path().filename().string();
        if (!name.starts_with("pcm") || (!name.ends_with("p") && !name.ends_with("c"))) continue;
        std::error_code inner;
        for (const auto &sub : fs::directory_iterator(pcm.path(), inner))
            if (sub.path().filename().string().starts_with("sub")) substreams.push_back(sub.path());
    }
    // Playback first ("pcm0p" before "pcm0c"), then in name order.
    std::sort(substreams.begin(), substreams.end(), [](const fs::path &a, const fs::path &b) {
        bool ap = a.parent_path().string().ends_with("p"), bp = b.parent_path().string().ends_with("p");
        return ap != bp ? ap : a < b;
    });
    // A substream that closes between the two reads yields no rate, and the search goes on to the
    // next.
    for (const auto &sub : substreams)
        if (Running(sub / "status"))
            if (auto rate = RateOf(sub / "hw_params")) return rate;
    return 0;
}

}  // namespace CantorHostMachine
