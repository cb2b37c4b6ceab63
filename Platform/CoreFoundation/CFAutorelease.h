// Platform-internal: the per-thread autorelease stack shared by CF and Foundation.
#pragma once
#include <cstddef>
extern "C" {
void __CFAutoreleasePush(void (*release)(void *), void *object);
std::size_t __CFAutoreleasePoolPush(void);
void __CFAutoreleasePoolDrain(std::size_t depth);
std::size_t __CFAutoreleasePoolDepth(void);
}
