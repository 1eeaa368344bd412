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
// Reopens the file last opened, with FileOpenMode.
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

inline uint16_t WordAt(const uint8_t* buffer, uint16_t offset) {
    return static_cast<uint16_t>(buffer[offset] | (buffer[offset + 1] << 8));
}
