#pragma once
// Every drive letter sorted into remote or local and fixed or removable, by
// asking DOS's device control; no disk is touched.

#include <stdint.h>

namespace DriveClass {
inline constexpr uint8_t Remote = 1;
inline constexpr uint8_t Local = 2;
inline constexpr uint8_t Fixed = 4;
inline constexpr uint8_t Removable = 8;
}  // namespace DriveClass

inline constexpr uint8_t kDriveCount = 26;

// Entry d - 1 holds the class bits of drive d (1 = A:).
extern uint8_t DriveClassTable[kDriveCount];

void ClassifyDrives();
