#pragma once
// The check of the program's own file, stage 5 of the run.
//
// A virus that infects program files either puts a jump to itself over
// the program's first bytes or grows the file, mostly both.  The build
// therefore stamps TUBRAN.COM: a record at a fixed place near the start
// (the first instruction jumps over it, platform/dos/Start.S) holds a mark,
// the file's length and the CRC-32 of every byte of the file outside the
// record.  At the start of a run the program reads its own file back and
// compares; a file that can be read but does not carry a valid stamp is
// taken for changed, and the user is told so and asked for a key.  A file
// that cannot be opened or read is passed over in silence: nothing can be
// said about it.  The check only reads the file, and never ends the run.
//
// The layout of the stamp record, all numbers little-endian:
//   file offset 2: the mark, 54h 42h 52h 1Ah ("TBR" and the end-of-text
//                  character, which stops TYPE from listing the program)
//   file offset 6: the file's length in bytes, 32 bits
//   file offset 10: the CRC-32 of bytes 0-1 and 14 to the end, 32 bits

#include <stdint.h>

namespace ProgramStamp {
inline constexpr uint16_t Offset = 2;
inline constexpr uint16_t Size = 12;
inline constexpr uint16_t End = Offset + Size;
// Places inside the record.
inline constexpr uint16_t MarkAt = 0;
inline constexpr uint16_t MarkSize = 4;
inline constexpr uint16_t LengthAt = 4;
inline constexpr uint16_t CrcAt = 8;
inline constexpr uint8_t Mark[MarkSize] = {0x54, 0x42, 0x52, 0x1A};
}  // namespace ProgramStamp

enum class ProgramFileState : uint8_t {
    Unreadable,  // not opened, or a read failed before the verdict
    Intact,      // carries its stamp and matches it
    Changed,     // read, and the mark, the length or the CRC differs
};

// Reads the program's own file (Dos().ProgramPath()) and compares it with
// its stamp; the file is closed again.
[[nodiscard]] ProgramFileState CheckProgramFile();

// Stage 5: a changed program file gets the warning and a key wait.
void RunSelfCheck();
