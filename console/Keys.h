#pragma once
// Reading one of a few accepted keys: every other character is dropped,
// both characters of an extended key included, so that a scan code that
// happens to equal an accepted character never answers a prompt.

#include <stdint.h>

#include "base/Text.h"

namespace Key {
inline constexpr uint8_t Enter = 13;
inline constexpr uint8_t Escape = 27;
inline constexpr uint8_t Space = 32;
}  // namespace Key

[[nodiscard]] uint8_t ReadOneOfKeys(TextView accepted);

// Waits for one key, whichever: an extended key is taken whole, its scan
// code too, so that nothing of it is left for the next prompt.
void WaitForAnyKey();
