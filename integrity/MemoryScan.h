#pragma once
// The walk through conventional memory for nine memory-resident viruses.
// Six of them are neutralised in place: their resident code is patched so
// that it jumps over part of itself.

#include <stdint.h>

inline constexpr uint8_t kMemoryFindingCount = 11;

namespace MemoryFinding {
inline constexpr uint8_t PifPaf = 0;
inline constexpr uint8_t Alex = 1;
inline constexpr uint8_t Coincidence = 2;
inline constexpr uint8_t Jesus = 3;
inline constexpr uint8_t YankeeDoodle = 5;
inline constexpr uint8_t Dir2Fat = 6;
inline constexpr uint8_t ComCom = 7;
inline constexpr uint8_t Andromeda = 8;
inline constexpr uint8_t Legozz = 9;
}  // namespace MemoryFinding

inline constexpr uint8_t kDir2FatFinding = MemoryFinding::Dir2Fat;

extern uint8_t MemoryFindings[kMemoryFindingCount];

void ScanMemory(uint8_t (&findings)[kMemoryFindingCount]);

// Whether a word with this low byte can be the first word of one of the
// nine checks: the scan's filter of candidate positions.
bool FirstWordCanStartWith(uint8_t lowByte);
