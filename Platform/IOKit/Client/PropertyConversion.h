// Registry property values between CoreFoundation and the emulator's wire
// values. Integers up to 32 bits become signed 32-bit numbers (an unsigned
// value that does not fit becomes 64-bit, so nothing is lost); 64-bit ones
// become signed 64-bit numbers.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

#include <optional>

#include "PropertyValue.h"

namespace IOKitClient {

// A new CF object the caller owns, or null when it cannot be made.
CFTypeRef CreateCFValue(const CantorEmulator::PropertyValue &value);
// Null when the object holds a type the registry cannot store.
std::optional<CantorEmulator::PropertyValue> MakePropertyValue(CFTypeRef object);

}  // namespace IOKitClient
