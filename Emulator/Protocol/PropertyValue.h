// Registry property values as they travel between the emulator and its
// clients: a small tree of integers (with width and signedness, so a client
// can make the number type the platform would), strings, booleans, data,
// arrays and dictionaries. No CoreFoundation here: both sides convert.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace CantorEmulator {

struct PropertyValue {
    enum class Kind : std::uint8_t { Integer = 1, String = 2, Boolean = 3, Data = 4, Array = 5, Dictionary = 6 };

    Kind kind = Kind::Integer;
    // Integer: the raw bits, masked to `width` bits (8, 16, 32 or 64);
    // `isSigned` says how to widen them (AsSigned / AsUnsigned).
    std::uint64_t bits = 0;
    std::uint8_t width = 32;
    bool isSigned = false;
    std::string text;                                            // String (UTF-8)
    bool boolean = false;                                        // Boolean
    std::vector<std::uint8_t> data;                              // Data
    std::vector<PropertyValue> array;                            // Array
    std::vector<std::pair<std::string, PropertyValue>> entries;  // Dictionary, keys unique, insertion order

    static PropertyValue Signed(std::int64_t value, std::uint8_t width = 32);
    static PropertyValue Unsigned(std::uint64_t value, std::uint8_t width = 32);
    static PropertyValue String(std::string value);
    static PropertyValue Bool(bool value);
    static PropertyValue Bytes(std::vector<std::uint8_t> value);
    static PropertyValue List(std::vector<PropertyValue> items = {});
    static PropertyValue Dict(std::vector<std::pair<std::string, PropertyValue>> items = {});

    // Integer widened by its signedness (sign or zero extension).
    std::int64_t AsSigned() const;
    std::uint64_t AsUnsigned() const;

    // Dictionary access; Find answers null when absent or not a dictionary.
    const PropertyValue *Find(const std::string &key) const;
    void Set(const std::string &key, PropertyValue value);  // replaces or appends
    bool Remove(const std::string &key);

    // One-line rendering used by the control command (`tree`, the call log):
    // 58530 (integers in decimal), "text", true/false, <00ff>, (a, b), {"k" = v; }.
    // Strings escape \", \\ and control bytes (\x0a). A rendering longer than
    // maxBytes is cut to its first maxBytes bytes followed by "...".
    std::string Describe(std::size_t maxBytes = std::string::npos) const;

    friend bool operator==(const PropertyValue &a, const PropertyValue &b);
};

// `text` quoted as Describe() shows a string, cut the same way.
std::string QuoteText(const std::string &text, std::size_t maxBytes = std::string::npos);
// The length of `text` cut to at most maxBytes bytes, never inside a UTF-8
// sequence.
std::size_t CutLength(const std::string &text, std::size_t maxBytes);

}  // namespace CantorEmulator
