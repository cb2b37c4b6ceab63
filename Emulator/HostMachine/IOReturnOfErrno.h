// The IOKit result a driver call answers for a failure that the kernel or
// alsa-lib reported as an errno value (ALSA answers them negated).
#pragma once
#include <cstdint>

namespace CantorHostMachine {

namespace HostReturn {
// Results the emulated machine never needs, in IOKit's numbering.
inline constexpr std::int32_t kNotPrivileged = static_cast<std::int32_t>(0xE00002C1);
inline constexpr std::int32_t kIOError = static_cast<std::int32_t>(0xE00002CA);
inline constexpr std::int32_t kBusy = static_cast<std::int32_t>(0xE00002D5);
inline constexpr std::int32_t kTimeout = static_cast<std::int32_t>(0xE00002D6);
}  // namespace HostReturn

// `error` may be positive or negative; 0 answers success.
std::int32_t IOReturnOfErrno(int error);

}  // namespace CantorHostMachine
