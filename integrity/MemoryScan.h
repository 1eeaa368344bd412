#pragma once
#include <stdint.h>

inline constexpr uint8_t kMemoryFindingCount = 11;
inline constexpr uint8_t kDir2FatFinding = 6;

extern uint8_t MemoryFindings[kMemoryFindingCount];

void ScanMemory(uint8_t (&findings)[kMemoryFindingCount]);
