// Byte-level encoding of protocol messages: little-endian fixed-width
// integers, length-prefixed strings, byte strings and vectors, and the
// property value tree. The reader never trusts a length it is given: every
// read is bounds-checked and nesting is limited, so a broken or hostile peer
// yields a decoding failure, never a crash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PropertyValue.h"

namespace CantorEmulator {

// Deepest array/dictionary nesting accepted in a property value.
inline constexpr int kMaxValueDepth = 32;
// Nodes in all the values one reader decodes: a decoded node takes far more
// memory than its bytes on the wire, so a frame cannot be left to bound it.
inline constexpr std::size_t kMaxValueNodes = 65536;

class WireWriter {
public:
    WireWriter() : fBytes(&fOwn) {}
    // Appends to `into` instead of a buffer of its own.
    explicit WireWriter(std::vector<std::uint8_t> &into) : fBytes(&into), fEnd(into.size()) {}
    ~WireWriter() { Finish(); }
    WireWriter(const WireWriter &) = delete;
    WireWriter &operator=(const WireWriter &) = delete;

    void U8(std::uint8_t v) { *Room(1) = v; }
    void U32(std::uint32_t v) { Put32(Room(4), v); }
    void U64(std::uint64_t v) { Put64(Room(8), v); }
    void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
    void Bool(bool v) { U8(v ? 1 : 0); }
    void String(const std::string &v);
    void Bytes(const std::vector<std::uint8_t> &v);
    void Value(const PropertyValue &v);

    // Overloads used by the message field visitors.
    void Field(std::uint8_t v) { U8(v); }
    void Field(std::uint32_t v) { U32(v); }
    void Field(std::uint64_t v) { U64(v); }
    void Field(std::int32_t v) { I32(v); }
    void Field(bool v) { Bool(v); }
    void Field(const std::string &v) { String(v); }
    void Field(const std::vector<std::uint8_t> &v) { Bytes(v); }
    void Field(const PropertyValue &v) { Value(v); }
    void Field(const std::vector<std::uint64_t> &v);
    void Field(const std::vector<std::string> &v);
    template <class T>
    void Field(const std::vector<T> &v) {
        U32(static_cast<std::uint32_t>(v.size()));
        for (const auto &item : v) const_cast<T &>(item).Visit([this](auto &f) { Field(f); });
    }

    // The bytes written (the buffer cut back to them).
    const std::vector<std::uint8_t> &Result() {
        Finish();
        return *fBytes;
    }

private:
    // The buffer runs a little ahead of what is written, so that a field is
    // stored straight into it: no zero fill and no size update per field.
    std::uint8_t *Room(std::size_t n) {
        if (fBytes->size() - fEnd < n) Grow(n);
        std::uint8_t *at = fBytes->data() + fEnd;
        fEnd += n;
        return at;
    }
    void Grow(std::size_t n);
    void Finish() { fBytes->resize(fEnd); }
    static void Put32(std::uint8_t *at, std::uint32_t v) {
        at[0] = static_cast<std::uint8_t>(v);
        at[1] = static_cast<std::uint8_t>(v >> 8);
        at[2] = static_cast<std::uint8_t>(v >> 16);
        at[3] = static_cast<std::uint8_t>(v >> 24);
    }
    static void Put64(std::uint8_t *at, std::uint64_t v) {
        Put32(at, static_cast<std::uint32_t>(v));
        Put32(at + 4, static_cast<std::uint32_t>(v >> 32));
    }
    void Append(const void *data, std::size_t size);
    std::vector<std::uint8_t> fOwn;
    std::vector<std::uint8_t> *fBytes;
    std::size_t fEnd = 0;  // bytes written
};

class WireReader {
public:
    WireReader(const std::uint8_t *data, std::size_t size) : fData(data), fSize(size) {}

    bool U8(std::uint8_t &v) {
        if (fPos == fSize) return false;
        v = fData[fPos++];
        return true;
    }
    bool U32(std::uint32_t &v) {
        if (Remaining() < 4) return false;
        v = Le32(fData + fPos);
        fPos += 4;
        return true;
    }
    bool U64(std::uint64_t &v) {
        if (Remaining() < 8) return false;
        v = Le32(fData + fPos) | static_cast<std::uint64_t>(Le32(fData + fPos + 4)) << 32;
        fPos += 8;
        return true;
    }
    bool I32(std::int32_t &v);
    bool Bool(bool &v);
    bool String(std::string &v);
    bool Bytes(std::vector<std::uint8_t> &v);
    bool Value(PropertyValue &v, int depth = 0);

    bool Field(std::uint8_t &v) { return U8(v); }
    bool Field(std::uint32_t &v) { return U32(v); }
    bool Field(std::uint64_t &v) { return U64(v); }
    bool Field(std::int32_t &v) { return I32(v); }
    bool Field(bool &v) { return Bool(v); }
    bool Field(std::string &v) { return String(v); }
    bool Field(std::vector<std::uint8_t> &v) { return Bytes(v); }
    bool Field(PropertyValue &v) { return Value(v); }
    bool Field(std::vector<std::uint64_t> &v);
    bool Field(std::vector<std::string> &v);
    template <class T>
    bool Field(std::vector<T> &v) {
        std::uint32_t count = 0;
        if (!U32(count) || count > Remaining()) return false;  // every item takes at least one byte
        v.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            T item{};
            bool ok = true;
            item.Visit([&](auto &f) { ok = ok && Field(f); });
            if (!ok) return false;
            v.push_back(std::move(item));
        }
        return true;
    }

    std::size_t Remaining() const { return fSize - fPos; }
    bool AtEnd() const { return fPos == fSize; }

private:
    static std::uint32_t Le32(const std::uint8_t *b) {
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    const std::uint8_t *fData;
    std::size_t fSize;
    std::size_t fPos = 0;
    std::size_t fValueNodes = 0;
};

}  // namespace CantorEmulator
