#include "scan/ScannedFile.h"

uint32_t FileLength;
uint8_t HeaderBuffer[kHeaderSize];
uint32_t EntryOffset;
uint8_t EntryBuffer[kEntrySize];
FileAccess FileOpenMode = FileAccess::ReadOnly;

namespace {

struct ScannedFileRecord {
    TextView ScannedFileName;
    FileHandle ScannedFileHandle;
    bool ScannedFileOpen;
};
ScannedFileRecord ScannedFile;

struct NotedFileRecord {
    // Taken from the examination's own handle once a removal is to begin
    // (the platform pays for it on the host): the handle is still the one
    // opened for the examination then, so the identity is the same.
    bool NotedFileIdentityTaken;
    FileIdentity NotedFileIdentity;
    uint32_t NotedFileLength;
    uint8_t NotedFileFirstBytes[kHeaderSize];
    uint16_t NotedFileFirstByteCount;
};
NotedFileRecord NotedFile;

uint16_t FirstByteCountOf(uint32_t length) { return length < kHeaderSize ? static_cast<uint16_t>(length) : kHeaderSize; }

// The open file's first bytes as they are on the disk, and its length.
[[nodiscard]] bool ReadFirstBytes(uint8_t* bytes, uint32_t& length) {
    if (!ScannedFile.ScannedFileOpen) return false;
    length = MeasureScannedFile();
    uint16_t count = FirstByteCountOf(length);
    if (Failed(SeekScannedFile(0))) return false;
    bool complete = ReadScannedBytes(bytes, count) == count;
    return !Failed(SeekScannedFile(0)) && complete;
}

}  // namespace

DosError OpenScannedFile(TextView name) {
    ScannedFile.ScannedFileName = name;
    return ReopenScannedFile();
}

DosError ReopenScannedFile() {
    FileHandle handle = 0;
    // Only a removal opens the file to write it: no other program may write
    // it at the same time, another run of this one least of all.
    FileSharing sharing = FileOpenMode == FileAccess::ReadOnly ? FileSharing::Compatibility : FileSharing::DenyWrite;
    DosError error = Dos().OpenFile(ScannedFile.ScannedFileName, FileOpenMode, sharing, handle);
    if (Failed(error)) return error;
    ScannedFile.ScannedFileHandle = handle;
    ScannedFile.ScannedFileOpen = true;
    return DosError::None;
}

DosError CloseScannedFile() {
    if (!ScannedFile.ScannedFileOpen) return DosError::InvalidHandle;
    DosError error = Dos().CloseFile(ScannedFile.ScannedFileHandle);
    if (!Failed(error)) ScannedFile.ScannedFileOpen = false;
    return error;
}

void CloseScannedFileIfOpen() {
    if (ScannedFile.ScannedFileOpen) IgnoreResult(CloseScannedFile());
    // A handle that DOS would not close is given up all the same: the next
    // file must not be examined through it.
    ScannedFile.ScannedFileOpen = false;
}

bool ScannedFileIsOpen() { return ScannedFile.ScannedFileOpen; }
FileHandle ScannedFileHandle() { return ScannedFile.ScannedFileHandle; }
TextView ScannedFileName() { return ScannedFile.ScannedFileName; }

bool ReadScannedByte(uint8_t& byte) {
    if (!ScannedFile.ScannedFileOpen) return false;
    uint16_t read = 0;
    return !Failed(Dos().ReadFile(ScannedFile.ScannedFileHandle, &byte, 1, read)) && read == 1;
}

uint16_t ReadScannedBytes(uint8_t* buffer, uint16_t count) {
    if (!ScannedFile.ScannedFileOpen) return 0;
    uint16_t read = 0;
    if (Failed(Dos().ReadFile(ScannedFile.ScannedFileHandle, buffer, count, read))) return 0;
    return read;
}

bool WriteScannedByte(uint8_t byte) {
    if (!ScannedFile.ScannedFileOpen) return false;
    uint16_t written = 0;
    return !Failed(Dos().WriteFile(ScannedFile.ScannedFileHandle, &byte, 1, written)) && written == 1;
}

DosError SeekScannedFile(uint32_t position) {
    if (!ScannedFile.ScannedFileOpen) return DosError::InvalidHandle;
    uint32_t reached = 0;
    return Dos().SeekFile(ScannedFile.ScannedFileHandle, SeekOrigin::Start, static_cast<int32_t>(position), reached);
}

uint32_t ScannedFilePosition() {
    if (!ScannedFile.ScannedFileOpen) return 0;
    uint32_t position = 0;
    if (Failed(Dos().SeekFile(ScannedFile.ScannedFileHandle, SeekOrigin::Current, 0, position))) return 0;
    return position;
}

uint32_t MeasureScannedFile() {
    // The handle of a closed file may belong to another file by now.
    if (!ScannedFile.ScannedFileOpen) return 0;
    uint32_t position = ScannedFilePosition();
    uint32_t length = 0;
    if (Failed(Dos().SeekFile(ScannedFile.ScannedFileHandle, SeekOrigin::End, 0, length))) length = 0;
    IgnoreResult(SeekScannedFile(position));
    return length;
}

void NoteExaminedFile() {
    NotedFile.NotedFileIdentityTaken = false;
    NotedFile.NotedFileLength = FileLength;
    NotedFile.NotedFileFirstByteCount = FirstByteCountOf(FileLength);
    for (uint16_t index = 0; index < NotedFile.NotedFileFirstByteCount; ++index)
        NotedFile.NotedFileFirstBytes[index] = HeaderBuffer[index];
}

void NoteIdentityOfExaminedFile() {
    if (NotedFile.NotedFileIdentityTaken) return;
    // A handle no longer open may be another file's by now: nothing can
    // match then.
    if (ScannedFile.ScannedFileOpen)
        Dos().IdentifyFile(ScannedFile.ScannedFileHandle, NotedFile.NotedFileIdentity);
    else
        NotedFile.NotedFileIdentity = FileIdentity{~uint64_t{0}, ~uint64_t{0}};
    NotedFile.NotedFileIdentityTaken = true;
}

void NoteChangedFile() {
    uint32_t length = 0;
    if (!ReadFirstBytes(NotedFile.NotedFileFirstBytes, length)) {
        // What the file now holds is not known: nothing can match it.
        NotedFile.NotedFileIdentity = FileIdentity{~uint64_t{0}, ~uint64_t{0}};
        NotedFile.NotedFileIdentityTaken = true;
        return;
    }
    NotedFile.NotedFileLength = length;
    NotedFile.NotedFileFirstByteCount = FirstByteCountOf(length);
}

DosError GetExaminedFileAttributes(uint16_t& attributes) {
    return Dos().GetAttributesOfFile(ScannedFile.ScannedFileName, NotedFile.NotedFileIdentity, attributes);
}

DosError SetExaminedFileAttributes(uint16_t attributes) {
    return Dos().SetAttributesOfFile(ScannedFile.ScannedFileName, NotedFile.NotedFileIdentity, attributes);
}

// A handle no longer open may be another file's by now.
DosError HoldExaminedFile() {
    if (!ScannedFile.ScannedFileOpen) return DosError::InvalidHandle;
    return Dos().HoldFile(ScannedFile.ScannedFileHandle);
}

void ReleaseExaminedFile() { Dos().ReleaseHeldFile(); }

bool ScannedFileHoldsTheNotedBytes() {
    uint8_t bytes[kHeaderSize];
    uint32_t length = 0;
    if (!ReadFirstBytes(bytes, length) || length != NotedFile.NotedFileLength) return false;
    for (uint16_t index = 0; index < NotedFile.NotedFileFirstByteCount; ++index)
        if (bytes[index] != NotedFile.NotedFileFirstBytes[index]) return false;
    return true;
}

bool ScannedFileIsTheNotedOne() {
    if (!ScannedFile.ScannedFileOpen) return false;
    FileIdentity identity{};
    Dos().IdentifyFile(ScannedFile.ScannedFileHandle, identity);
    return identity == NotedFile.NotedFileIdentity && ScannedFileHoldsTheNotedBytes();
}

const uint8_t* NotedFirstBytes() { return NotedFile.NotedFileFirstBytes; }
uint16_t NotedFirstByteCount() { return NotedFile.NotedFileFirstByteCount; }
uint32_t NotedLength() { return NotedFile.NotedFileLength; }
