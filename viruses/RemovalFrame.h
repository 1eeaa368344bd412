#pragma once
// The shape every file-virus recogniser shares: the pattern test, the
// finding line, the count, and with /KILL the in-place disinfection of the
// open file with its date, time and attributes put back.
//
// A removal changes a file only when every position it reads, writes or
// cuts at lies inside the file and every byte it writes at the start was
// read from the file; otherwise the file is left exactly as it was.  It is
// all or nothing: the restored start goes to the file in one request, so
// that a program stopped at any moment leaves either the infected file, or
// the restored start with the dead virus body still behind it (a program
// that runs as the original), or the finished removal; when a write or the
// cut fails, the start the file had is written back.  It writes only to the
// file it examined, and nothing ends the program half-way through it.

#include <stdint.h>

#include "base/Text.h"
#include "platform/ScanEvents.h"

struct VirusPattern {
    uint16_t VirusPatternOffset;  // in EntryBuffer
    const uint8_t* VirusPatternBytes;
    uint8_t VirusPatternLength;
};

[[nodiscard]] bool EntryBufferMatches(const VirusPattern& pattern);

enum class RemovalGate : uint8_t { ReportOnly, Remove };

// Writes the finding text (no line end) and counts the infection.  Without
// removal it ends the line, tells the platform and answers ReportOnly.
[[nodiscard]] RemovalGate ReportFinding(TextView virusName, TextView findingText);

// The finding under way, of the scanned file, for the platform: begun with
// the virus's name, told once it is known what became of the file.
void BeginFinding(TextView virusName);
void TellFinding(InfectionAction action, bool stampsKept = true);

// Starts a removal: from here until FinishRemoval is done, Ctrl-Break and
// leaving at the critical-error prompt wait, and no other run of the
// program changes the file.  Closes the file, makes it writable and reopens
// it for reading and writing, saving its time stamp, once the reopened file
// has been found to be the examined one, and `pattern`, the recogniser's
// (of no bytes for a recogniser that looks only at the file's start), has
// been found in it again.  When another run holds the file, or it is not
// the examined one any more, the line ends with the failure text, the
// file's attributes are put back where they were changed, the removal is
// over and it answers false; without its pattern, the file is left alone
// (a bare line end).
[[nodiscard]] bool OpenForRemoval(const VirusPattern& pattern);

// The `count` bytes at EntryOffset + `offset` of the reopened file are
// `bytes`: what examination read there still stands in the file.
[[nodiscard]] bool EntryBytesStillInFile(uint16_t offset, const uint8_t* bytes, uint8_t count);

// The file's length now, after the reopening.
[[nodiscard]] int32_t CurrentFileLength();

// True when `count` bytes from `position` lie inside a file of `length`.
[[nodiscard]] bool RangeInsideFile(int32_t position, int32_t count, int32_t length);

// Reads `count` bytes at `position` into `buffer`; false unless all came.
[[nodiscard]] bool ReadStoredBytes(int32_t position, uint8_t* buffer, uint8_t count);

// How a removal ends.  StartNotPutBack: a write or the cut failed and the
// file's own first bytes could not be written back either.
enum class RemovalOutcome : uint8_t { Removed, WriteFailed, StartNotPutBack, LeftAlone };

// Writes the `count` restored bytes of `start` at position 0 in one request
// and cuts the file at `cutAt`.  When the write or the cut fails (a cut that
// leaves the file another length than `cutAt` has failed), the first bytes
// examination read are written back, unless the file is found to have lost
// part of its length: WriteFailed then means the file is exactly as it was.
[[nodiscard]] RemovalOutcome RewriteStartAndCut(const uint8_t* start, uint8_t count, int32_t cutAt);
// The same without a cut: the file keeps its length.
[[nodiscard]] RemovalOutcome RewriteStart(const uint8_t* start, uint8_t count);

// The last steps of a removal: the success text and the count, or the
// failure text, or (for a removal whose positions did not hold) a bare line
// end; then the stamps put back, a line when they could not be, and the
// end of the removal, where a Ctrl-Break or an Esc that came meanwhile ends
// the program.
void FinishRemoval(RemovalOutcome outcome, TextView successText);

// The frame's shared operations.
[[nodiscard]] bool MakeWritable();
void SaveTimeStamp();
// False when the date and time or the attributes could not be put back.
[[nodiscard]] bool RestoreStamps();
[[nodiscard]] bool CutFileAt(int32_t position);

extern uint16_t SavedAttributes;
extern uint32_t SavedTimeStamp;

// The failure text of every removal that cannot write.
TextView CannotWriteText();
