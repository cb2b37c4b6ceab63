/*
 * Holds a number as either a 128-bit integer or a double, with its creation type kept beside it,
 * and the booleans as two static objects. CFNumberCreate widens the caller's bytes into that
 * storage; CFNumberGetValue narrows them again, through StoreInt for integer targets, and tells
 * whether anything was lost. MakeInteger and IntegerValue go round the public number types, so
 * that integers wider than 64 bits pass through whole.
 */
#include "CFInternal.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

// Integers are kept 128 bits wide, so that a value read from a file beyond
// the 64-bit range stays what it is and converts exactly to nothing smaller.
struct Number : cf::Object {
    Number() : Object(cf::kTypeNumber) {}
    CFNumberType type = kCFNumberSInt32Type;  // as created
    // Chooses the field that counts: d when true, i otherwise.
    bool isFloat = false;
    __int128 i = 0;
    double d = 0;

    // Casts without checking the type, so the caller must have matched typeID first. A float on
    // either side moves the comparison to doubles, which makes integer 3 equal to 3.0.
    bool Equal(const Object *o) const override {
        auto *n = static_cast<const Number *>(o);
        if (isFloat || n->isFloat) return AsDouble() == n->AsDouble();
        return i == n->i;
    }
    CFHashCode Hash() const override {
        // Gives 3.0 the hash of integer 3, since Equal treats them as the same key. The 9e18 bound
        // keeps the cast within int64_t, whose limit is about 9.22e18.
        if (isFloat && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<CFHashCode>(static_cast<int64_t>(d));
        return isFloat ? std::hash<double>{}(d) : static_cast<CFHashCode>(i);
    }
    std::string Describe() const override {
        if (!isFloat) return cf::IntegerText(i);
        char buf[64];
        // 17 significant digits are enough to read the same double back; 0.1 prints as
        // 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
    }
    double AsDouble() const { return isFloat ? d : static_cast<double>(i); }
};

struct BooleanObj : cf::Object {
    // Immortal because these objects are statics, which a release must never delete.
    explicit BooleanObj(bool v) : Object(cf::kTypeBoolean), value(v) { immortal = true; }
    std::string Describe() const override { return value ? "true" : "false"; }
    bool value;
};
// Equality of booleans is the inherited address comparison, so a second BooleanObj(true) would not
// equal gTrue.
BooleanObj gTrue(true), gFalse(false);

// The storage width and kind of each number type.
struct Kind {
    bool isFloat;
    int bytes;
};
// A size of 0 marks an unknown type; CFNumberCreate and CFNumberGetValue both refuse on it.
Kind KindOf(CFNumberType t) {
    switch (t) {
    case kCFNumberSInt8Type: case kCFNumberCharType: return {false, 1};
    case kCFNumberSInt16Type: case kCFNumberShortType: return {false, 2};
    case kCFNumberSInt32Type: case kCFNumberIntType: return {false, 4};
    case kCFNumberSInt64Type: case kCFNumberLongType: case kCFNumberLongLongType: case kCFNumberCFIndexType: return {false, 8};
    case kCFNumberFloat32Type: case kCFNumberFloatType: return {true, 4};
    case kCFNumberFloat64Type: case kCFNumberDoubleType: return {true, 8};
    default: return {false, 0};
    }
}

// Writes the number as a T even when it does not fit, and returns whether it was exact. For
// int8_t, integer 300 (0x12C) stores its low byte, 44, while 300.0 is clamped to 127; both return
// false. A fraction is cut toward zero, so 2.7 stores 2 and returns false.
template <class T>
bool StoreInt(const Number *n, void *out) {
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    T v;
    bool exact;
    if (n->isFloat) {
        double d = n->d;
        exact = std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi);
        // The limits are tested before the cast because casting a double outside T's range is
        // undefined; NaN and infinities store 0.
        if (!std::isfinite(d)) v = 0;
        else if (d <= static_cast<double>(lo)) v = lo;
        else if (d >= static_cast<double>(hi)) v = hi;
        else v = static_cast<T>(d);
    } else {
        exact = n->i >= lo && n->i <= hi;
        v = static_cast<T>(n->i);  // keeps the low bits, as the platform does
    }
    std::memcpy(out, &v, sizeof v);
    return exact;
}

// Whether a floating-point value is exactly the integer (below 2^127 in size
// it converts back without overflow).
bool ExactInteger(double d, __int128 i) { return std::fabs(d) < 0x1p127 && static_cast<__int128>(d) == i; }

}  // namespace

namespace cf {

void AppendIntegerText(std::string &out, __int128 value) {
    // Negating after the cast to unsigned avoids overflow at -2^127, whose magnitude has no signed
    // 128-bit form.
    unsigned __int128 magnitude = value < 0 ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    // 2^127 has 39 digits, so with a minus sign it fills all 40 places. No terminator is needed,
    // as append takes a range.
    char digits[40];
    char *at = std::end(digits);
    // Digits are laid down backwards from the end, lowest first: -120 places 0, 2, 1 and then the
    // sign.
    while (magnitude > UINT64_MAX) {
        *--at = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    }
    // The rest in 64-bit steps, far cheaper than 128-bit division.
    auto low = static_cast<uint64_t>(magnitude);
    // Runs at least once, so that zero gives "0" and not empty text.
    do {
        *--at = static_cast<char>('0' + static_cast<int>(low % 10));
        low /= 10;
    } while (low != 0);
    if (value < 0) *--at = '-';
    out.append(at, std::end(digits));
}

std::string IntegerText(__int128 value) {
    std::string text;
    AppendIntegerText(text, value);
    return text;
}

// Refuses any float, even a whole one such as 3.0, and then leaves value as it was.
bool IntegerValue(CFNumberRef number, __int128 &value) {
    RequireType(number, kTypeNumber, "IntegerValue");
    auto *n = static_cast<const Number *>(Obj(number));
    if (n->isFloat) return false;
    value = n->i;
    return true;
}

CFNumberRef MakeInteger(__int128 value) {
    auto *n = new Number;
    // Stays the 64-bit type even for wider values: for 2^64, CFNumberGetByteSize answers 8 and
    // CFNumberGetValue with this type answers false.
    n->type = kCFNumberSInt64Type;
    n->i = value;
    // The ref must hold the address of the cf::Object base, because Obj casts it straight back to
    // that type. The caller owns the one reference.
    return reinterpret_cast<CFNumberRef>(static_cast<cf::Object *>(n));
}

}  // namespace cf

extern "C" {

const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(static_cast<cf::Object *>(&gTrue));
const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(static_cast<cf::Object *>(&gFalse));
CFTypeID CFBooleanGetTypeID(void) { return cf::kTypeBoolean; }
Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    cf::RequireType(boolean, cf::kTypeBoolean, "CFBooleanGetValue");
    return static_cast<const BooleanObj *>(cf::Obj(boolean))->value;
}

CFTypeID CFNumberGetTypeID(void) { return cf::kTypeNumber; }

// Returns null for an unknown type or a null pointer. The bytes are copied with memcpy, so
// valuePtr needs no particular alignment.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void *valuePtr) {
    Kind k = KindOf(theType);
    if (k.bytes == 0 || valuePtr == nullptr) return nullptr;
    auto *n = new Number;
    n->type = theType;
    n->isFloat = k.isFloat;
    if (k.isFloat) {
        if (k.bytes == 4) { float f; std::memcpy(&f, valuePtr, 4); n->d = f; }
        else std::memcpy(&n->d, valuePtr, 8);
    } else {
        switch (k.bytes) {
        // Going through a signed type of the right width extends the sign: the byte 0xFF becomes
        // -1, not 255.
        case 1: { int8_t v; std::memcpy(&v, valuePtr, 1); n->i = v; break; }
        case 2: { int16_t v; std::memcpy(&v, valuePtr, 2); n->i = v; break; }
        case 4: { int32_t v; std::memcpy(&v, valuePtr, 4); n->i = v; break; }
        default: { int64_t v; std::memcpy(&v, valuePtr, 8); n->i = v; break; }
        }
    }
    return reinterpret_cast<CFNumberRef>(static_cast<cf::Object *>(n));
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    cf::RequireType(number, cf::kTypeNumber, "CFNumberGetType");
    return static_cast<const Number *>(cf::Obj(number))->type;
}

CFIndex CFNumberGetByteSize(CFNumberRef number) { return KindOf(CFNumberGetType(number)).bytes; }

Boolean CFNumberIsFloatType(CFNumberRef number) {
    cf::RequireType(number, cf::kTypeNumber, "CFNumberIsFloatType");
    return static_cast<const Number *>(cf::Obj(number))->isFloat;
}

// A false answer has two meanings: with a null pointer or unknown type nothing was written,
// otherwise valuePtr holds the nearest or truncated value.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr) {
    cf::RequireType(number, cf::kTypeNumber, "CFNumberGetValue");
    if (valuePtr == nullptr) return false;
    auto *n = static_cast<const Number *>(cf::Obj(number));
    Kind k = KindOf(theType);
    if (k.isFloat) {
        double d = n->AsDouble();
        if (k.bytes == 4) {
            float f = static_cast<float>(d);
            std::memcpy(valuePtr, &f, 4);
            // Integer 16777217 becomes 16777216 as a float, which no longer matches i, so the
            // answer is false.
            if (!n->isFloat) return ExactInteger(f, n->i);
            // NaN differs from itself, so without the isnan test it would count as a lossy
            // conversion.
            return static_cast<double>(f) == d || std::isnan(d);
        }
        std::memcpy(valuePtr, &d, 8);
        return n->isFloat || ExactInteger(d, n->i);
    }
    switch (k.bytes) {
    case 1: return StoreInt<int8_t>(n, valuePtr);
    case 2: return StoreInt<int16_t>(n, valuePtr);
    case 4: return StoreInt<int32_t>(n, valuePtr);
    case 8: return StoreInt<int64_t>(n, valuePtr);
    default: return false;
    }
}

CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void *) {
    auto *x = static_cast<const Number *>(cf::Obj(a));
    auto *y = static_cast<const Number *>(cf::Obj(b));
    // Integers are compared in 128 bits, which tells 2^53 from 2^53 + 1; as doubles the two would
    // be equal.
    if (!x->isFloat && !y->isFloat) return x->i < y->i ? kCFCompareLessThan : x->i > y->i ? kCFCompareGreaterThan : kCFCompareEqualTo;
    double p = x->AsDouble(), q = y->AsDouble();
    return p < q ? kCFCompareLessThan : p > q ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

}  // extern "C"
