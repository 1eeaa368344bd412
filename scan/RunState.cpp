/*
 * Defines the run's shared state; as statics, switches and totals start zeroed.
 */
#include "scan/RunState.h"

ScanOptionsRecord ScanOptions;
ScanTotalsRecord ScanTotals;
Text<255> ExtensionList;
uint16_t MemoryTop = kInitialMemoryTop;
