#include "app/SelfCheck.h"

#include "base/Cp437.h"
#include "base/Crc32.h"
#include "base/Text.h"
#include "console/Channels.h"
#include "console/Keys.h"
#include "platform/Platform.h"

namespace {

// Read a sector's worth at a time: the DOS program has little room in its
// segment, and the file is read once per run.
constexpr uint16_t kSelfCheckBlockSize = 512;

struct SelfCheckRecord {
    uint8_t SelfCheckBlock[kSelfCheckBlockSize];
    uint8_t SelfCheckStamp[ProgramStamp::Size];
    uint32_t SelfCheckLength;  // bytes of the file read so far
    Crc32Record SelfCheckCrc;  // of those bytes outside the stamp record
};

SelfCheckRecord SelfCheck;

[[nodiscard]] uint32_t StampNumberAt(uint16_t place) {
    const uint8_t* bytes = SelfCheck.SelfCheckStamp + place;
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

[[nodiscard]] bool StampMarkPresent() {
    for (uint16_t index = 0; index < ProgramStamp::MarkSize; ++index)
        if (SelfCheck.SelfCheckStamp[ProgramStamp::MarkAt + index] != ProgramStamp::Mark[index]) return false;
    return true;
}

// The bytes of the stamp record go into the record's copy, all others into
// the CRC.  The record lies at the file's start: byte by byte until it is
// passed, then the rest of the block at once.
void TakeBlock(uint16_t count) {
    const uint8_t* bytes = SelfCheck.SelfCheckBlock;
    uint16_t index = 0;
    for (; index < count && SelfCheck.SelfCheckLength < ProgramStamp::End; ++index, ++SelfCheck.SelfCheckLength) {
        uint16_t position = static_cast<uint16_t>(SelfCheck.SelfCheckLength);
        if (position >= ProgramStamp::Offset)
            SelfCheck.SelfCheckStamp[position - ProgramStamp::Offset] = bytes[index];
        else
            AddToCrc32(SelfCheck.SelfCheckCrc, bytes + index, 1);
    }
    AddToCrc32(SelfCheck.SelfCheckCrc, bytes + index, static_cast<uint16_t>(count - index));
    SelfCheck.SelfCheckLength += static_cast<uint16_t>(count - index);
}

// Once the record has been read, a wrong mark or a file already longer
// than it says settles the matter: the rest need not be read (the host
// user may name a large file as the program).
[[nodiscard]] bool StampAlreadyBroken() {
    if (SelfCheck.SelfCheckLength < ProgramStamp::End) return false;
    return !StampMarkPresent() || SelfCheck.SelfCheckLength > StampNumberAt(ProgramStamp::LengthAt);
}

// A file shorter than the record's end holds no stamp: whatever stands in
// its place, it is not the program as it was built.
[[nodiscard]] bool StampMatches() {
    return SelfCheck.SelfCheckLength >= ProgramStamp::End && StampMarkPresent() &&
           SelfCheck.SelfCheckLength == StampNumberAt(ProgramStamp::LengthAt) &&
           Crc32Value(SelfCheck.SelfCheckCrc) == StampNumberAt(ProgramStamp::CrcAt);
}

void StartReading() {
    for (uint8_t& byte : SelfCheck.SelfCheckStamp) byte = 0;
    SelfCheck.SelfCheckLength = 0;
    SelfCheck.SelfCheckCrc = Crc32Record{};
}

[[nodiscard]] ProgramFileState CompareWithStamp(FileHandle handle) {
    StartReading();
    for (;;) {
        uint16_t read = 0;
        if (Failed(Dos().ReadFile(handle, SelfCheck.SelfCheckBlock, kSelfCheckBlockSize, read)))
            return ProgramFileState::Unreadable;
        if (read == 0) break;
        // Past 4 GB no length can match (a host file may be that long).
        if (SelfCheck.SelfCheckLength > 0xFFFFFFFFu - read) return ProgramFileState::Changed;
        TakeBlock(read);
        if (StampAlreadyBroken()) return ProgramFileState::Changed;
    }
    return StampMatches() ? ProgramFileState::Intact : ProgramFileState::Changed;
}

void WarnOfChangedProgram() {
    ScreenChannel.Write(static_cast<uint8_t>(7));
    ScreenChannel.WriteLine("Figyelem! A program file-ja megváltozott, valószínűleg vírusos!"_cp);
    ScreenChannel.WriteLine("Szerezz be egy tiszta példányt, és azzal vizsgálj!"_cp);
    // The next stage clears the screen: without the wait nobody would
    // read the warning.
    ScreenChannel.WriteLine("Nyomj egy gombot..."_cp);
    WaitForAnyKey();
}

}  // namespace

ProgramFileState CheckProgramFile() {
    Text<128> path;
    Dos().ProgramPath(path);
    // A DOS before 3.0 names no program in the environment.
    if (path.IsEmpty()) return ProgramFileState::Unreadable;
    FileHandle handle = 0;
    if (Failed(Dos().OpenFile(path, FileAccess::ReadOnly, handle))) return ProgramFileState::Unreadable;
    ProgramFileState state = CompareWithStamp(handle);
    IgnoreResult(Dos().CloseFile(handle));
    return state;
}

void RunSelfCheck() {
    if (CheckProgramFile() == ProgramFileState::Changed) WarnOfChangedProgram();
}
