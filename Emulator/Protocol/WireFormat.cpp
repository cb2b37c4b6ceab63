/*
 * Writes protocol fields into a byte vector and reads them back, putting a 32-bit count before
 * whatever varies in length. The writer keeps its vector larger than what is written, with fEnd as
 * the true end, so the vector has its proper size only after Result or the writer's destruction.
 * The reader advances fPos over memory it does not own and returns false at the first field that
 * does not fit. Value recurses on both sides, and the two must agree on field order.
 */
#include "WireFormat.h"

#include <cstring>

namespace CantorEmulator {

namespace {
// How far the buffer is grown past the field being written: far enough that
// a small message grows it once, near enough that little is zero-filled.
constexpr std::size_t kWriteAhead = 256;
}  // namespace

// Measured from fEnd, not from the current size. A U32 into an empty buffer makes it 4 + 256 = 260
// bytes, leaving 256 for later fields. Resizing may move the storage, so a pointer from Room holds
// only until the next growth.
void WireWriter::Grow(std::size_t n) { fBytes->resize(fEnd + n + kWriteAhead); }

void WireWriter::Append(const void *data, std::size_t size) {
    auto *bytes = static_cast<const std::uint8_t *>(data);
    if (size > kWriteAhead) {
        // Large: copied once, without zero-filling its room first, into room
        // that also holds what usually follows (so a frame is not grown to
        // twice its size for the few bytes after its one large field).
        Finish();
        // The buffer was just cut to fEnd, so end() is where the field belongs. With 4 bytes
        // written and a field of 1000, this reserves 1516; a following field of up to 256 bytes
        // then grows the buffer without reallocating.
        fBytes->reserve(fEnd + size + 2 * kWriteAhead);
        fBytes->insert(fBytes->end(), bytes, bytes + size);
        // The insert bypasses Room, which otherwise advances fEnd.
        fEnd += size;
    } else if (size != 0) {
        // Not reached for an empty field, whose data pointer may be null; memcpy must not be given
        // one.
        std::memcpy(Room(size), bytes, size);
    }
}

void WireWriter::String(const std::string &v) {
    U32(static_cast<std::uint32_t>(v.size()));
    Append(v.data(), v.size());
}

void WireWriter::Bytes(const std::vector<std::uint8_t> &v) {
    U32(static_cast<std::uint32_t>(v.size()));
    Append(v.data(), v.size());
}

void WireWriter::Field(const std::vector<std::uint64_t> &v) {
    U32(static_cast<std::uint32_t>(v.size()));
    // One request covers all items, so `at` stays valid through the loop.
    std::uint8_t *at = Room(8 * v.size());
    for (auto item : v) {
        Put64(at, item);
        at += 8;
    }
}

void WireWriter::Field(const std::vector<std::string> &v) {
    U32(static_cast<std::uint32_t>(v.size()));
    for (const auto &item : v) String(item);
}

void WireWriter::Value(const PropertyValue &v) {
    // The enum's numbers are the wire format, so renumbering Kind breaks peers built with the old
    // values.
    U8(static_cast<std::uint8_t>(v.kind));
    switch (v.kind) {
    case PropertyValue::Kind::Integer:
        U8(v.width);
        Bool(v.isSigned);
        // All 64 bits are sent whatever the width, so an integer node takes 11 bytes including its
        // kind.
        U64(v.bits);
        break;
    case PropertyValue::Kind::String:
        String(v.text);
        break;
    case PropertyValue::Kind::Boolean:
        Bool(v.boolean);
        break;
    case PropertyValue::Kind::Data:
        Bytes(v.data);
        break;
    case PropertyValue::Kind::Array:
        U32(static_cast<std::uint32_t>(v.array.size()));
        for (const auto &item : v.array) Value(item);
        break;
    case PropertyValue::Kind::Dictionary:
        U32(static_cast<std::uint32_t>(v.entries.size()));
        for (const auto &entry : v.entries) {
            String(entry.first);
            Value(entry.second);
        }
        break;
    }
}

bool WireReader::I32(std::int32_t &v) {
    std::uint32_t u = 0;
    if (!U32(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
}

bool WireReader::Bool(bool &v) {
    std::uint8_t b = 0;
    // Only 0 and 1 are accepted, and `v` keeps its old value on failure.
    if (!U8(b) || b > 1) return false;
    v = b == 1;
    return true;
}

bool WireReader::String(std::string &v) {
    std::uint32_t n = 0;
    // Comparing with what remains, rather than adding n to fPos, cannot overflow, and it rejects
    // an oversized count before anything is allocated.
    if (!U32(n) || n > Remaining()) return false;
    v.assign(reinterpret_cast<const char *>(fData + fPos), n);
    fPos += n;
    return true;
}

bool WireReader::Bytes(std::vector<std::uint8_t> &v) {
    std::uint32_t n = 0;
    if (!U32(n) || n > Remaining()) return false;
    v.assign(fData + fPos, fData + fPos + n);
    fPos += n;
    return true;
}

bool WireReader::Field(std::vector<std::uint64_t> &v) {
    std::uint32_t n = 0;
    // Dividing avoids overflow in 8 * n. With 20 bytes left at most 2 items fit, so a count of 3
    // fails before the resize.
    if (!U32(n) || n > Remaining() / 8) return false;
    v.resize(n);
    for (auto &item : v)
        if (!U64(item)) return false;
    return true;
}

bool WireReader::Field(std::vector<std::string> &v) {
    std::uint32_t n = 0;
    // Even an empty string takes 4 bytes for its length, which bounds the count.
    if (!U32(n) || n > Remaining() / 4) return false;
    v.resize(n);
    for (auto &item : v)
        if (!String(item)) return false;
    return true;
}

bool WireReader::Value(PropertyValue &v, int depth) {
    // The outermost value has depth 0, so depth 32 still passes. The node count belongs to the
    // reader and is not reset between values, so many small values in one message share the limit.
    if (depth > kMaxValueDepth || ++fValueNodes > kMaxValueNodes) return false;
    std::uint8_t kind = 0;
    if (!U8(kind)) return false;
    // Clears what a reused object held; otherwise the array loop would append to old items. After
    // a failure `v` may be partly filled.
    v = PropertyValue{};
    switch (static_cast<PropertyValue::Kind>(kind)) {
    case PropertyValue::Kind::Integer: {
        std::uint8_t width = 0;
        bool isSigned = false;
        std::uint64_t bits = 0;
        if (!U8(width) || !Bool(isSigned) || !U64(bits)) return false;
        if (width != 8 && width != 16 && width != 32 && width != 64) return false;
        v = isSigned ? PropertyValue::Signed(static_cast<std::int64_t>(bits), width)
                     : PropertyValue::Unsigned(bits, width);
        return true;
    }
    case PropertyValue::Kind::String:
        v.kind = PropertyValue::Kind::String;
        return String(v.text);
    case PropertyValue::Kind::Boolean:
        v.kind = PropertyValue::Kind::Boolean;
        return Bool(v.boolean);
    case PropertyValue::Kind::Data:
        v.kind = PropertyValue::Kind::Data;
        return Bytes(v.data);
    case PropertyValue::Kind::Array: {
        v.kind = PropertyValue::Kind::Array;
        std::uint32_t n = 0;
        // Each item needs at least its kind byte, so a count above the bytes left cannot be met.
        if (!U32(n) || n > Remaining()) return false;
        // Grown as items arrive: an announced count reserves nothing.
        for (std::uint32_t i = 0; i < n; ++i)
            if (!Value(v.array.emplace_back(), depth + 1)) return false;
        return true;
    }
    case PropertyValue::Kind::Dictionary: {
        v.kind = PropertyValue::Kind::Dictionary;
        std::uint32_t n = 0;
        if (!U32(n) || n > Remaining()) return false;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Key and item are decoded into locals, so an entry joins the dictionary only once it
            // is complete.
            std::string key;
            PropertyValue item;
            if (!String(key) || !Value(item, depth + 1)) return false;
            if (v.Find(key)) return false;  // duplicate keys are malformed
            v.entries.emplace_back(std::move(key), std::move(item));
        }
        return true;
    }
    }
    // Reached for a kind byte that no case names, such as 0 or 7.
    return false;
}

}  // namespace CantorEmulator
