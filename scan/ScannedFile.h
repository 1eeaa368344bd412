#pragma once
// The one file under examination and the buffers that file examination,
// the heuristic and the recognisers share.  Positions in the buffers are
// 0-based; a word at offset k is little-endian.

#include <stdint.h>

#include "base/Text.h"
#include "platform/Platform.h"

inline constexpr uint16_t kHeaderSize = 32;
inline constexpr uint16_t kEntrySize = 256;

extern uint32_t FileLength;
extern uint8_t HeaderBuffer[kHeaderSize];
extern uint32_t EntryOffset;
extern uint8_t EntryBuffer[kEntrySize];
// The access code for the next opening of the scanned file or a bait file.
extern FileAccess FileOpenMode;

// Opens `name` with FileOpenMode; the name is kept for later reopenings.
[[nodiscard]] DosError OpenScannedFile(TextView name);
// Reopens the file last opened, with FileOpenMode; opened to be written,
// it is kept from every other program's writing while it is open.
[[nodiscard]] DosError ReopenScannedFile();
[[nodiscard]] DosError CloseScannedFile();
// Closes the file if it is open; for the end of an examination.
void CloseScannedFileIfOpen();
[[nodiscard]] bool ScannedFileIsOpen();
[[nodiscard]] FileHandle ScannedFileHandle();
[[nodiscard]] TextView ScannedFileName();

// One byte at the current position; false at the end or on an error.
[[nodiscard]] bool ReadScannedByte(uint8_t& byte);
[[nodiscard]] bool WriteScannedByte(uint8_t byte);
// Up to `count` bytes from the current position in one request; how many
// came, 0 on an error.
[[nodiscard]] uint16_t ReadScannedBytes(uint8_t* buffer, uint16_t count);
[[nodiscard]] DosError SeekScannedFile(uint32_t position);
// The current position, or 0 when it cannot be read.
[[nodiscard]] uint32_t ScannedFilePosition();
// The length by seeking to the end and back to where the file stood.
[[nodiscard]] uint32_t MeasureScannedFile();

// What examination saw of the file: its identity on the platform, its
// length and its first bytes.  Between examination and removal the file is
// closed and opened again by name, and in that gap another program may put
// another file under the name (an editor saving, a copy tool, a package
// manager): a removal writes only to the file it examined.
void NoteExaminedFile();
// Before the examined file is first closed for a removal: its identity,
// from the handle the examination opened.  Once an examination.
void NoteIdentityOfExaminedFile();
// After a change to the open file: its length and first bytes as they now
// are, for the next removal of the same examination.
void NoteChangedFile();
// The attributes of the examined file, by its name, as long as the name
// still leads to the file noted: another file put under the name is
// neither read nor changed.
[[nodiscard]] DosError GetExaminedFileAttributes(uint16_t& attributes);
[[nodiscard]] DosError SetExaminedFileAttributes(uint16_t attributes);
// Keeps every other run of the program from changing the examined file,
// open now, until ReleaseExaminedFile: from before its attributes are first
// changed for a removal until they are back.  Fails when another run holds
// it.
[[nodiscard]] DosError HoldExaminedFile();
void ReleaseExaminedFile();
// The open file is the one noted: the same identity, length and first
// bytes.  Leaves the position at 0.
[[nodiscard]] bool ScannedFileIsTheNotedOne();
// The open file holds the noted length and first bytes (a check of the
// handle's own file after a change was put back).  Leaves the position at 0.
[[nodiscard]] bool ScannedFileHoldsTheNotedBytes();
// The first bytes noted: NotedFirstByteCount of them, kHeaderSize unless
// the file is shorter.
[[nodiscard]] const uint8_t* NotedFirstBytes();
[[nodiscard]] uint16_t NotedFirstByteCount();
// The length noted with them.
[[nodiscard]] uint32_t NotedLength();

inline uint16_t WordAt(const uint8_t* buffer, uint16_t offset) {
    return static_cast<uint16_t>(buffer[offset] | (buffer[offset + 1] << 8));
}
