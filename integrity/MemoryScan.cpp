#include "integrity/MemoryScan.h"

uint8_t MemoryFindings[kMemoryFindingCount];

// Memory is not scanned yet: the stage clears the findings and returns.
void ScanMemory(uint8_t (&findings)[kMemoryFindingCount]) {
    for (uint8_t& finding : findings) finding = 0;
}
