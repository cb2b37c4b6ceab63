#include "PropertyValue.h"

#include <cstdio>

namespace CantorEmulator {
namespace {

std::uint64_t Mask(std::uint8_t width) { return width >= 64 ? ~0ull : ((1ull << width) - 1); }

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
    for (auto &item : items) v.Set(item.first, std::move(item.second));
    return v;
}

std::int64_t PropertyValue::AsSigned() const {
    std::uint64_t b = bits & Mask(width);
    if (isSigned && width < 64 && (b >> (width - 1)) & 1) b |= ~Mask(width);
    return static_cast<std::int64_t>(b);
}

std::uint64_t PropertyValue::AsUnsigned() const { return static_cast<std::uint64_t>(AsSigned()); }

const PropertyValue *PropertyValue::Find(const std::string &key) const {
    if (kind != Kind::Dictionary) return nullptr;
    for (const auto &entry : entries)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

void PropertyValue::Set(const std::string &key, PropertyValue value) {
    kind = Kind::Dictionary;
    for (auto &entry : entries)
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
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

std::string Quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string PropertyValue::Describe() const {
    switch (kind) {
    case Kind::Integer:
        return isSigned ? std::to_string(AsSigned()) : std::to_string(AsUnsigned());
    case Kind::String:
        return Quote(text);
    case Kind::Boolean:
        return boolean ? "true" : "false";
    case Kind::Data: {
        std::string out = "<";
        char buf[4];
        for (auto b : data) {
            std::snprintf(buf, sizeof buf, "%02x", b);
            out += buf;
        }
        return out + ">";
    }
    case Kind::Array: {
        std::string out = "(";
        for (std::size_t i = 0; i < array.size(); ++i) out += (i ? ", " : "") + array[i].Describe();
        return out + ")";
    }
    case Kind::Dictionary: {
        std::string out = "{";
        for (const auto &entry : entries) out += Quote(entry.first) + " = " + entry.second.Describe() + "; ";
        return out + "}";
    }
    }
    return "?";
}

bool operator==(const PropertyValue &a, const PropertyValue &b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case PropertyValue::Kind::Integer:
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
        return a.entries == b.entries;
    }
    return false;
}

}  // namespace CantorEmulator
