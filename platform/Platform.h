#pragma once
// The one interface between the core and the machine it runs on.  Every DOS
// service answers with a DosError that the caller reads at once; the console
// is an 80 x 25 text screen; MemoryView is the first megabyte of real-mode
// memory.  The DOS build provides it with interrupt 21h, the BIOS and video
// memory; the host build with directories, a terminal and a memory image.

#include <stddef.h>
#include <stdint.h>

#include "base/Text.h"
#include "platform/DosError.h"

using FileHandle = uint16_t;

// Access codes of DOS function 3Dh.
enum class FileAccess : uint8_t { ReadOnly = 0, WriteOnly = 1, ReadWrite = 2 };

// Sharing modes of DOS function 3Dh, added to the access code in AL.  While
// a handle opened denying writes is open, no other program may open the
// file to write it: DOS keeps to that with file sharing loaded, and the
// host keeps every other run of the program from changing the file.
enum class FileSharing : uint8_t { Compatibility = 0x00, DenyWrite = 0x20 };

// Origins of DOS function 42h.
enum class SeekOrigin : uint8_t { Start = 0, Current = 1, End = 2 };

// Attribute bits of directory entries and of function 43h.
namespace FileAttribute {
inline constexpr uint8_t ReadOnly = 0x01;
inline constexpr uint8_t Hidden = 0x02;
inline constexpr uint8_t System = 0x04;
inline constexpr uint8_t VolumeLabel = 0x08;
inline constexpr uint8_t Directory = 0x10;
inline constexpr uint8_t Archive = 0x20;
}  // namespace FileAttribute

// A directory search in progress: the transfer area of functions 4Eh/4Fh.
// The first 21 bytes belong to the platform, which keeps there what it needs
// to continue the search; every running search has a record of its own.
struct __attribute__((packed)) SearchRecord {
    uint8_t SearchRecordReserved[21];
    uint8_t SearchRecordAttribute;
    uint16_t SearchRecordTime;
    uint16_t SearchRecordDate;
    uint32_t SearchRecordSize;
    char SearchRecordName[13];  // NUL-terminated 8.3 name, as stored on disk

    TextView Name() const;
};
static_assert(sizeof(SearchRecord) == 43, "the transfer area of a DOS directory search is 43 bytes");

// What the caller of a directory search reads of the entries it is given.
enum class SearchUse : uint8_t {
    // Name, attribute, time, date and size.
    EveryField,
    // The name alone: attribute, time, date and size may be 0.
    NamesOnly,
    // Only the subdirectories, by name and attribute: other entries may be
    // passed by, and time, date and size may be 0.
    Subdirectories,
};

// What tells one open file from another beyond its length and bytes: on
// the host its device and inode, so that a file renamed into the place of
// another is not taken for it.  DOS has nothing of the kind and gives zeros;
// there the length and the first bytes alone tell.
struct FileIdentity {
    uint64_t FileIdentityDevice;
    uint64_t FileIdentityNumber;
};

inline bool operator==(const FileIdentity& left, const FileIdentity& right) {
    return left.FileIdentityDevice == right.FileIdentityDevice && left.FileIdentityNumber == right.FileIdentityNumber;
}

// Why a directory the walk went through could be read only in part.  On the
// host a directory may be an archive or a disk image, whose reading can stop
// short of its end; a DOS directory never does.
enum class ReadingGap : uint8_t {
    None,
    EntryLimit,      // more entries than are listed
    DepthLimit,      // directories deeper than are listed
    NestingLimit,    // a container inside it, too deep to be opened
    WorkBudget,      // the work it may cost was spent
    Damaged,         // cut short or damaged
    MemberTooLarge,  // a file in it larger than can be unpacked
    TemporarySpace,  // a member unpacked to disk cut short: the run's temporary space ran out
};

// What the critical-error handler tells DOS to do with the failing operation.
enum class CriticalErrorAction : uint8_t { Retry = 1, Terminate = 2, Fail = 3 };
using CriticalErrorRoutine = CriticalErrorAction (*)(uint8_t errorCode);

// The answer of a device-control call (function 44h): AX as DOS leaves it,
// which holds the error code instead of the answer when the call failed.
struct DeviceControlAnswer {
    bool DeviceControlFailed;
    uint16_t DeviceControlValue;
};

class DosServices {
public:
    virtual uint8_t MajorVersion() = 0;                                  // 30h
    // 25h on interrupt 24h.  The handler is called for every critical error
    // until the program ends.  When it answers Terminate, the platform ends
    // the program with exit code 255 once the failing call has returned.
    virtual void HookCriticalErrors(CriticalErrorRoutine handler) = 0;
    virtual void GetInterruptVector(uint8_t number, uint16_t& segment, uint16_t& offset) = 0;  // 35h

    virtual uint8_t CurrentDrive() = 0;                                  // 19h, 0 = A:
    virtual void SelectDrive(uint8_t drive) = 0;                         // 0Eh, 0 = A:
    // 47h: the directory without drive and leading backslash; drive 0 is the
    // current drive, 1 = A:.
    virtual DosError GetCurrentDirectory(uint8_t drive, Text<64>& directory) = 0;
    virtual DosError ChangeDirectory(TextView path) = 0;                 // 3Bh
    // 36h: bytes free as a signed 32-bit number, -1 for a drive DOS does not
    // know; drive 0 is the current drive.
    virtual int32_t FreeSpace(uint8_t drive) = 0;

    virtual DeviceControlAnswer IsRemovable(uint8_t drive) = 0;          // 4408h, 1 = A:
    virtual DeviceControlAnswer DeviceAttributes(uint8_t drive) = 0;     // 4409h
    virtual DeviceControlAnswer LogicalDriveMap(uint8_t drive) = 0;      // 440Eh

    // 4Eh.  DOS fills every field of every entry it finds whatever the
    // use; a platform that pays a host call for an entry's details may
    // leave out what the use says the caller never reads.
    virtual DosError FindFirst(SearchRecord& record, TextView pattern, uint8_t attributeMask, SearchUse use) = 0;
    DosError FindFirst(SearchRecord& record, TextView pattern, uint8_t attributeMask) {
        return FindFirst(record, pattern, attributeMask, SearchUse::EveryField);
    }
    virtual DosError FindNext(SearchRecord& record) = 0;  // 4Fh, with the use FindFirst was given

    virtual DosError CreateFile(TextView name, uint8_t attributes, FileHandle& handle) = 0;  // 3Ch
    // 3Dh.  A sharing violation (another program keeps the file) fails with
    // error 20h, without the critical-error handler.
    virtual DosError OpenFile(TextView name, FileAccess access, FileSharing sharing, FileHandle& handle) = 0;
    DosError OpenFile(TextView name, FileAccess access, FileHandle& handle) {
        return OpenFile(name, access, FileSharing::Compatibility, handle);
    }
    virtual DosError CloseFile(FileHandle handle) = 0;                                       // 3Eh
    virtual DosError ReadFile(FileHandle handle, void* buffer, uint16_t count, uint16_t& read) = 0;          // 3Fh
    // 40h; a count of 0 makes the current position the file's length.
    virtual DosError WriteFile(FileHandle handle, const void* buffer, uint16_t count, uint16_t& written) = 0;
    virtual DosError SeekFile(FileHandle handle, SeekOrigin origin, int32_t offset, uint32_t& position) = 0;  // 42h
    virtual DosError GetAttributes(TextView name, uint16_t& attributes) = 0;                 // 4300h
    virtual DosError SetAttributes(TextView name, uint16_t attributes) = 0;                  // 4301h
    // 57h: time word in the low half, date word in the high half.
    virtual DosError GetTimeStamp(FileHandle handle, uint32_t& stamp) = 0;                   // 5700h
    virtual DosError SetTimeStamp(FileHandle handle, uint32_t stamp) = 0;                    // 5701h
    virtual DosError DeleteFile(TextView name) = 0;                                          // 41h
    virtual DosError RenameFile(TextView oldName, TextView newName) = 0;                     // 56h
    // The identity of the file open under `handle` (zeros for a handle
    // that is not open).
    virtual void IdentifyFile(FileHandle handle, FileIdentity& identity) = 0;
    // Asked by the walk when it is done with a directory, named as its
    // searches named it: whether the directory could be read only in part,
    // and why.  DOS reads its directories whole.  (Defined here for the
    // reason ReadBytes of MemoryView is.)
    virtual ReadingGap ReadingGapOfDirectory(TextView) { return ReadingGap::None; }

    // 4300h and 4301h for the file of `identity` only: when the name leads
    // to another file by now (one renamed into its place), that file is
    // neither read nor changed and the call fails with error 5.  DOS knows
    // no identities and has only the plain calls.  (Defined here for the
    // reason ReadBytes of MemoryView is.)
    virtual DosError GetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t& attributes) {
        (void)identity;
        return GetAttributes(name, attributes);
    }
    virtual DosError SetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t attributes) {
        (void)identity;
        return SetAttributes(name, attributes);
    }
    // Keeps every other run of the program from changing the file open
    // under `handle` until ReleaseHeldFile, though the handle is closed and
    // the file opened again meanwhile, its attributes changed between: a
    // change that must not meet another one is held from its first step
    // to its last.  Fails with error 20h, at once, when another run holds
    // the file.  One file at a time.  DOS keeps nothing across a handle's
    // closing, and only the sharing mode of each opening holds there.
    virtual DosError HoldFile(FileHandle handle) {
        (void)handle;
        return DosError::None;
    }
    virtual void ReleaseHeldFile() {}

    // The full path of the running program (from the environment), empty
    // under a DOS that reports none.
    virtual void ProgramPath(Text<128>& path) = 0;
    // The command tail as DOS hands it over, without its length byte and CR.
    virtual void CommandTail(Text<127>& tail) = 0;

    // Runs `hook` once, before the program ends, on every path that ends it.
    virtual void SetClosingHook(void (*hook)()) = 0;
    [[noreturn]] virtual void EndProgram(uint8_t exitCode) = 0;         // 4Ch

protected:
    ~DosServices() = default;
};

class Console {
public:
    // A character at the cursor in the current attribute; 13 returns to
    // column 1, 10 moves to the next row (scrolling the window at its
    // bottom), 7 sounds the bell.  Ctrl-Break pending ends the program.
    virtual void Write(uint8_t character) = 0;
    // The characters of `text`, leaving the screen as one Write each does.
    // By default one Write each; the DOS console places a run's cells in
    // video memory at once, sparing the 150 or so instructions that a
    // Write costs it per character.  (Defined here for the reason ReadBytes
    // of MemoryView is.)
    virtual void WriteText(TextView text) {
        for (uint16_t index = 0; index < text.Length; ++index) Write(text[index]);
    }
    // Whatever was written is shown now, not only at the next line end.
    virtual void ShowNow() = 0;
    // The window in screen columns and rows, counted from 1.
    virtual void SetWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) = 0;
    virtual void ClearWindow() = 0;
    // Column and row inside the window, from 1; a place outside is ignored.
    virtual void MoveCursor(uint8_t column, uint8_t row) = 0;
    virtual uint8_t CursorColumn() = 0;
    virtual uint8_t CursorRow() = 0;
    virtual void DeleteLine() = 0;
    virtual void SetAttribute(uint8_t attribute) = 0;
    virtual uint8_t Attribute() = 0;

    // One key without echo; an extended key gives 0 and then its scan code.
    virtual uint8_t ReadKey() = 0;
    virtual bool KeyPressed() = 0;

    virtual void Wait(uint16_t milliseconds) = 0;
    virtual void StartTone(uint16_t hertz) = 0;
    virtual void StopTone() = 0;

protected:
    ~Console() = default;
};

// The first megabyte of real-mode memory: the vector table, the BIOS data
// area and conventional memory.
class MemoryView {
public:
    virtual uint8_t ReadByte(uint16_t segment, uint16_t offset) = 0;
    virtual uint16_t ReadWord(uint16_t segment, uint16_t offset) = 0;
    virtual void WriteByte(uint16_t segment, uint16_t offset, uint8_t value) = 0;
    virtual void WriteWord(uint16_t segment, uint16_t offset, uint16_t value) = 0;
    // `count` bytes from segment:offset on, within the segment (offset +
    // count at most 10000h), in one request: the DOS build copies them with
    // one string move instead of a call per word.  By default byte by byte.
    // (Defined here, so that the class keeps no key function and the host
    // build, which has RTTI, finds its type information wherever it is used.)
    virtual void ReadBytes(uint16_t segment, uint16_t offset, uint8_t* bytes, uint16_t count) {
        for (uint16_t index = 0; index < count; ++index)
            bytes[index] = ReadByte(segment, static_cast<uint16_t>(offset + index));
    }

protected:
    ~MemoryView() = default;
};

struct Platform {
    DosServices* PlatformDos;
    Console* PlatformConsole;
    MemoryView* PlatformMemory;
};

// The build's start-up code installs its platform before the run begins.
void InstallPlatform(const Platform& platform);
DosServices& Dos();
Console& Screen();
MemoryView& Memory();
