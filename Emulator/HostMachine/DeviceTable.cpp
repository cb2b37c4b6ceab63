/*
 * Turns the text of the device table into entries that are looked up by vendor and product id.
 * LoadDeviceTable reads the file under a size limit and hands the text to ParseDeviceTable, which
 * goes through it line by line and collects one section at a time. A section enters the table only
 * when the next header or the end of the text closes it, so an error anywhere in it can still drop
 * the whole section. Problems are gathered as text and do not stop the parse.
 */
#include "DeviceTable.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace CantorHostMachine {

namespace {

// The pane's slider ranges: what a control without a dB scale spans unless
// the table says otherwise.
constexpr long kDefaultLinear[3][2] = {{0, 6000}, {-6400, 600}, {-6400, 600}};

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint16_t> ParseHexId(std::string_view s) {
    // One to four digits, so the result fits 16 bits: "3c17" gives 0x3C17, while an empty or
    // five-digit id is refused.
    if (s.empty() || s.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

// "LOW HIGH" in dB (decimals allowed) -> centi-dB.
bool ParseDbRange(std::string_view s, long &low, long &high) {
    // strtod needs a terminated string, which a string_view does not promise.
    std::string text(s);
    const char *p = text.c_str();
    char *end = nullptr;
    errno = 0;
    double a = std::strtod(p, &end);
    if (end == p || errno) return false;
    p = end;
    double b = std::strtod(p, &end);
    // Only blanks may follow the second number, so "-64 6 dB" is refused.
    if (end == p || errno || !Trim(end).empty()) return false;
    // Written as negated comparisons so that a NaN, which strtod accepts, fails too. The outputs
    // are set only after this check: "-64 6" gives -6400 and 600, and a refused range leaves the
    // defaults in place.
    if (!(std::fabs(a) < 10000 && std::fabs(b) < 10000) || !(a < b)) return false;
    low = std::lround(a * 100);
    high = std::lround(b * 100);
    return true;
}

std::optional<MixerValue> ValueOfKey(std::string_view key) {
    for (auto value : kMixerValues)
        if (key == KeyOf(value)) return value;
    return std::nullopt;
}

// The section being read. Once bad is set it is still parsed, so that its further errors are
// reported, but it is not added to the table.
struct Section {
    DeviceTableEntry entry;
    std::size_t line = 0;
    bool bad = false;
};

}  // namespace

const DeviceTableEntry *DeviceTable::Find(std::uint16_t vendor, std::uint16_t product) const {
    for (const auto &entry : entries)
        if (entry.vendor == vendor && entry.product == product) return &entry;
    return nullptr;
}

DeviceTable ParseDeviceTable(std::string_view text, std::vector<std::string> &errors) {
    DeviceTable table;
    std::optional<Section> section;
    auto fail = [&](std::size_t line, const std::string &why) {
        errors.push_back("line " + std::to_string(line) + ": " + why);
        // Before the first header there is no section to mark, and only the message is kept.
        if (section) section->bad = true;
    };
    // Closes the current section; does nothing when there is none. The checks run only while the
    // section is not yet bad, so a section that already failed gets no follow-up message. The
    // duplicate check looks at accepted entries alone: the first good section for a device wins,
    // and one dropped earlier does not block a later one.
    auto finish = [&] {
        if (!section) return;
        bool any = false;
        for (const auto &control : section->entry.controls) any = any || !control.name.empty();
        if (!section->bad && !any) fail(section->line, "the section names no control");
        if (!section->bad && table.Find(section->entry.vendor, section->entry.product))
            fail(section->line, "a second section for the same device (left out)");
        if (!section->bad) table.entries.push_back(std::move(section->entry));
        section.reset();
    };
    std::size_t number = 0;
    while (!text.empty()) {
        auto newline = text.find('\n');
        auto raw = text.substr(0, newline);
        // The last line may lack its newline; then the rest of the text is consumed, which ends
        // the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        ++number;
        auto line = Trim(raw);
        // A # starts a comment only at the beginning of a line, so a control name may contain one.
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            finish();
            section.emplace();
            section->line = number;
            auto colon = line.find(':');
            std::optional<std::uint16_t> vendor, product;
            if (line.back() == ']' && colon != std::string_view::npos) {
                vendor = ParseHexId(line.substr(1, colon - 1));
                // For "[e4a2:3c17]" the colon is at 5 and the size is 11, so the product is the 11
                // - 5 - 2 = 4 characters from index 6.
                product = ParseHexId(line.substr(colon + 1, line.size() - colon - 2));
            }
            if (!vendor || !product) {
                fail(number, "a section is [VENDOR:PRODUCT] in hexadecimal, e.g. [e4a2:3c17]");
                continue;
            }
            section->entry.vendor = *vendor;
            section->entry.product = *product;
            // The defaults are set at the header, so a range key may stand before or after the
            // control name it belongs to, or be left out.
            for (auto value : kMixerValues) {
                auto &control = section->entry.controls[IndexOf(value)];
                control.linearLowCentiDb = kDefaultLinear[IndexOf(value)][0];
                control.linearHighCentiDb = kDefaultLinear[IndexOf(value)][1];
            }
            continue;
        }
        auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            fail(number, "expected KEY = VALUE");
            continue;
        }
        if (!section) {
            fail(number, "a setting before the first [VENDOR:PRODUCT] section");
            continue;
        }
        auto key = Trim(line.substr(0, equals));
        auto value = Trim(line.substr(equals + 1));
        // One pair of quotes is taken off after trimming, which lets a name keep blanks at its
        // ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        constexpr std::string_view kLinear = "-linear-db";
        if (key == "name") {
            section->entry.name = std::string(value);
        } else if (auto mixer = ValueOfKey(key)) {
            // ALSA control names are at most 43 bytes.
            if (value.empty() || value.size() > 43)
                fail(number, "a control name is 1 to 43 bytes");
            else
                section->entry.controls[IndexOf(*mixer)].name = std::string(value);
        } else if (key.size() > kLinear.size() && key.ends_with(kLinear) &&
                   ValueOfKey(key.substr(0, key.size() - kLinear.size()))) {
            auto &control = section->entry.controls[IndexOf(*ValueOfKey(key.substr(0, key.size() - kLinear.size())))];
            if (!ParseDbRange(value, control.linearLowCentiDb, control.linearHighCentiDb))
                fail(number, "expected LOWEST HIGHEST in dB, lowest first, e.g. -64 6");
        } else {
            fail(number, "unknown key \"" + std::string(key) + "\"");
        }
    }
    finish();
    return table;
}

std::optional<DeviceTable> LoadDeviceTable(const std::string &path, std::vector<std::string> &errors) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        errors.push_back(path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    // One byte more than the limit, so a file that is too large shows itself by filling the
    // buffer.
    std::string text(kMaxDeviceTableBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the eof and fail bits, which is the normal case; only
    // the bad bit means a read error.
    if (in.bad()) {
        errors.push_back(path + ": cannot be read");
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxDeviceTableBytes) {
        errors.push_back(path + ": larger than " + std::to_string(kMaxDeviceTableBytes) + " bytes");
        return std::nullopt;
    }
    std::vector<std::string> lines;
    auto table = ParseDeviceTable(text, lines);
    // Parse problems do not make the load fail: the caller gets the good sections together with
    // the messages.
    for (auto &line : lines) errors.push_back(path + ": " + line);
    return table;
}

}  // namespace CantorHostMachine
