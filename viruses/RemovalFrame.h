#pragma once
// The shape every file-virus recogniser shares: the pattern test, the
// finding line, the count, and with /KILL the in-place disinfection of the
// open file with its date, time and attributes put back.
//
// A removal changes a file only when every position it reads, writes or
// cuts at lies inside the file and every byte it writes at the start was
// read from the file; otherwise the file is left exactly as it was.

#include <stdint.h>

#include "base/Text.h"

struct VirusPattern {
    uint16_t VirusPatternOffset;  // in EntryBuffer
    const uint8_t* VirusPatternBytes;
    uint8_t VirusPatternLength;
};

[[nodiscard]] bool EntryBufferMatches(const VirusPattern& pattern);

enum class RemovalGate : uint8_t { ReportOnly, Remove };

// Writes the finding text (no line end) and counts the infection.  Without
// removal it ends the line and answers ReportOnly.
[[nodiscard]] RemovalGate ReportFinding(TextView findingText);

// Closes the file, makes it writable and reopens it for reading and
// writing, saving its time stamp.  On failure the line ends with the
// failure text, the file's attributes are put back where they were changed,
// and it answers false.
[[nodiscard]] bool OpenForRemoval();

// The file's length now, after the reopening.
[[nodiscard]] int32_t CurrentFileLength();

// True when `count` bytes from `position` lie inside a file of `length`.
[[nodiscard]] bool RangeInsideFile(int32_t position, int32_t count, int32_t length);

// Reads `count` bytes at `position` into `buffer`; false unless all came.
[[nodiscard]] bool ReadStoredBytes(int32_t position, uint8_t* buffer, uint8_t count);
// Writes `count` bytes from `buffer` at position 0.
[[nodiscard]] bool WriteAtStart(const uint8_t* buffer, uint8_t count);

// The last steps of a removal: the success text and the count, or the
// failure text, or (for a removal whose positions did not hold) a bare line
// end; then the stamps put back.
enum class RemovalOutcome : uint8_t { Removed, WriteFailed, LeftAlone };
void FinishRemoval(RemovalOutcome outcome, TextView successText);

// The frame's shared operations.
[[nodiscard]] bool MakeWritable();
void SaveTimeStamp();
void RestoreStamps();
[[nodiscard]] bool CutFileAt(int32_t position);

extern uint16_t SavedAttributes;
extern uint32_t SavedTimeStamp;

// The failure text of every removal that cannot write.
TextView CannotWriteText();
