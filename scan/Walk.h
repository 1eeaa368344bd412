#pragma once
// The walk of one directory tree.

#include <stdint.h>

#include "base/Text.h"

inline constexpr uint16_t kCurrentPathLimit = 80;

extern Text<kCurrentPathLimit> CurrentPath;
extern Text<128> CurrentFileName;
extern uint8_t DirectoryDepth;

void WalkDirectory();
