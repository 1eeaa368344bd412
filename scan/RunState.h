#pragma once
// What every room of the scan reads of one run: the switches decided from
// the option string, the names the walk examines, the top of the memory
// scan, and the totals counted on the way.  The run control sets them; the
// walk, the examination, the recognisers and the memory scan only read the
// options and add to the totals.

#include <stdint.h>

#include "base/Text.h"

struct ScanOptionsRecord {
    bool Kill;
    bool NoWriteTest;
    bool Mail;
    bool Spec;
    bool Talk;
    bool All;
    bool Pak;
    bool Report;
    bool Many;
    bool Find;
    uint8_t DriveClassMask;
};

struct ScanTotalsRecord {
    uint16_t Suspicious;
    uint16_t Infected;
    uint16_t Removed;
    uint32_t FilesSeen;
    uint32_t FilesAtDriveStart;
};

inline constexpr uint16_t kInitialMemoryTop = 0x9800;

extern ScanOptionsRecord ScanOptions;
extern ScanTotalsRecord ScanTotals;
extern Text<255> ExtensionList;
extern uint16_t MemoryTop;
