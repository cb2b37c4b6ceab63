// ThreadSanitizer runs a thread of its own in each process from the
// process's first new thread on; tests that count a process's threads
// add it.
#pragma once
#include <cstddef>

namespace CantorTest {
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSanitizerThreads = 1;
#else
inline constexpr std::size_t kSanitizerThreads = 0;
#endif
}  // namespace CantorTest
