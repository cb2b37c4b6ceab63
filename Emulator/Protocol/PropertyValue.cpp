/*
 * Builds, reads, compares and prints PropertyValue trees. The factories set `kind` and the fields
 * that go with it; integers are masked to their width when built and widened again by AsSigned.
 * Dict adds its items through Set, which keeps keys unique by searching from the front. Describe
 * and QuoteText render one byte past the wanted length at most before they stop adding, then let
 * Cut shorten the result.
 */
#include "PropertyValue.h"

#include <cstdio>

namespace CantorEmulator {
namespace {

// Shifting a 64-bit value by 64 is undefined, so full width gets its own case. Mask(8) is 0xFF.
std::uint64_t Mask(std::uint8_t width) { return width >= 64 ? ~0ull : ((1ull << width) - 1); }

// Widths other than 8, 16 and 32, such as 0 or 24, become 64, so no bits are dropped.
std::uint8_t ValidWidth(std::uint8_t width) { return (width == 8 || width == 16 || width == 32) ? width : 64; }

}  // namespace

PropertyValue PropertyValue::Signed(std::int64_t value, std::uint8_t width) {
    PropertyValue v;
    v.kind = Kind::Integer;
    v.width = ValidWidth(width);
    v.isSigned = true;
    v.bits = static_cast<std::uint64_t>(value) & Mask(v.width);
    return v;
}

PropertyValue PropertyValue::Unsigned(std::uint64_t value, std::uint8_t width) {
    PropertyValue v;
    v.kind = Kind::Integer;
    v.width = ValidWidth(width);
    v.isSigned = false;
    v.bits = value & Mask(v.width);
    return v;
}

PropertyValue PropertyValue::String(std::string value) {
    PropertyValue v;
    v.kind = Kind::String;
    v.text = std::move(value);
    return v;
}

PropertyValue PropertyValue::Bool(bool value) {
    PropertyValue v;
    v.kind = Kind::Boolean;
    v.boolean = value;
    return v;
}

PropertyValue PropertyValue::Bytes(std::vector<std::uint8_t> value) {
    PropertyValue v;
    v.kind = Kind::Data;
    v.data = std::move(value);
    return v;
}

PropertyValue PropertyValue::List(std::vector<PropertyValue> items) {
    PropertyValue v;
    v.kind = Kind::Array;
    v.array = std::move(items);
    return v;
}

PropertyValue PropertyValue::Dict(std::vector<std::pair<std::string, PropertyValue>> items) {
    PropertyValue v;
    v.kind = Kind::Dictionary;
    // Set lets a later duplicate replace the earlier value but keep its place: a=1, b=2, a=3 gives
    // a=3, b=2.
    for (auto &item : items) v.Set(item.first, std::move(item.second));
    return v;
}

std::int64_t PropertyValue::AsSigned() const {
    std::uint64_t b = bits & Mask(width);
    // Sign extension: for signed width 8 and bits 0xFF, bit 7 is set, so the upper 56 bits are
    // filled and the result is -1. Unsigned 0xFF stays 255.
    if (isSigned && width < 64 && (b >> (width - 1)) & 1) b |= ~Mask(width);
    return static_cast<std::int64_t>(b);
}

// A signed value is sign-extended first, so signed 8-bit 0xFF comes back as 2^64 - 1, not 255.
std::uint64_t PropertyValue::AsUnsigned() const { return static_cast<std::uint64_t>(AsSigned()); }

const PropertyValue *PropertyValue::Find(const std::string &key) const {
    if (kind != Kind::Dictionary) return nullptr;
    for (const auto &entry : entries)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

void PropertyValue::Set(const std::string &key, PropertyValue value) {
    // A value of another kind turns into a dictionary here; its former fields stay, but Describe
    // and == no longer look at them.
    kind = Kind::Dictionary;
    for (auto &entry : entries)
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    // Appending may reallocate `entries`, which invalidates pointers that Find handed out earlier.
    entries.emplace_back(key, std::move(value));
}

bool PropertyValue::Remove(const std::string &key) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->first == key) {
            entries.erase(it);
            return true;
        }
    return false;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The renderings below stop adding once `out` holds `limit` bytes or more.

void QuoteInto(std::string &out, const std::string &text, std::size_t limit) {
    out += '"';
    for (unsigned char c : text) {
        // The missing closing quote doesn't show, because `out` is by now longer than the wanted
        // length and Cut trims its end.
        if (out.size() >= limit) return;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void DescribeInto(const PropertyValue &value, std::string &out, std::size_t limit) {
    if (out.size() >= limit) return;
    switch (value.kind) {
    case PropertyValue::Kind::Integer:
        out += value.isSigned ? std::to_string(value.AsSigned()) : std::to_string(value.AsUnsigned());
        return;
    case PropertyValue::Kind::String:
        QuoteInto(out, value.text, limit);
        return;
    case PropertyValue::Kind::Boolean:
        out += value.boolean ? "true" : "false";
        return;
    case PropertyValue::Kind::Data:
        out += '<';
        for (auto b : value.data) {
            if (out.size() >= limit) return;
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 0xF];
        }
        out += '>';
        return;
    case PropertyValue::Kind::Array:
        out += '(';
        for (std::size_t i = 0; i < value.array.size(); ++i) {
            if (out.size() >= limit) return;
            if (i) out += ", ";
            DescribeInto(value.array[i], out, limit);
        }
        out += ')';
        return;
    case PropertyValue::Kind::Dictionary:
        out += '{';
        for (const auto &entry : value.entries) {
            if (out.size() >= limit) return;
            QuoteInto(out, entry.first, limit);
            out += " = ";
            DescribeInto(entry.second, out, limit);
            out += "; ";
        }
        out += '}';
        return;
    }
    out += '?';
}

// Cuts a rendering made with the limit maxBytes + 1 back to maxBytes (never
// inside a UTF-8 sequence) and marks the cut.
std::string Cut(std::string out, std::size_t maxBytes) {
    if (out.size() <= maxBytes) return out;
    // With maxBytes 3, the text hello is rendered as far as "hel, which is 4 bytes, and comes out
    // as "he followed by the dots.
    out.resize(CutLength(out, maxBytes));
    return out + "...";
}

}  // namespace

std::size_t CutLength(const std::string &text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    // Byte n is the first one dropped. While it is a continuation byte (10xxxxxx) the cut would
    // split a character, so it moves back: a lone two-byte character with maxBytes 1 gives 0.
    std::size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

namespace {
// Rendering stops one byte past the cut, so that Cut can tell a text it shortened.
std::size_t RenderLimit(std::size_t maxBytes) { return maxBytes == std::string::npos ? maxBytes : maxBytes + 1; }
}  // namespace

std::string QuoteText(const std::string &text, std::size_t maxBytes) {
    std::string out;
    // RenderLimit passes npos on unchanged; adding 1 would wrap to 0 and stop the rendering at
    // once.
    QuoteInto(out, text, RenderLimit(maxBytes));
    return Cut(std::move(out), maxBytes);
}

std::string PropertyValue::Describe(std::size_t maxBytes) const {
    std::string out;
    DescribeInto(*this, out, RenderLimit(maxBytes));
    return Cut(std::move(out), maxBytes);
}

bool operator==(const PropertyValue &a, const PropertyValue &b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case PropertyValue::Kind::Integer:
        // Type counts as well as value: a signed 1 and an unsigned 1 of the same width differ.
        return a.width == b.width && a.isSigned == b.isSigned && a.bits == b.bits;
    case PropertyValue::Kind::String:
        return a.text == b.text;
    case PropertyValue::Kind::Boolean:
        return a.boolean == b.boolean;
    case PropertyValue::Kind::Data:
        return a.data == b.data;
    case PropertyValue::Kind::Array:
        return a.array == b.array;
    case PropertyValue::Kind::Dictionary:
        // Compared in insertion order, so the same pairs added in another order are unequal.
        return a.entries == b.entries;
    }
    return false;
}

}  // namespace CantorEmulator
