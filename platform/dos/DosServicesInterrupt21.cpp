#include "platform/dos/DosServicesInterrupt21.h"

#include "platform/dos/DosCalls.h"
#include "platform/dos/DosCriticalErrors.h"
#include "platform/dos/FarMemory.h"

namespace {

// DOS takes paths of up to 128 bytes with the closing NUL.
constexpr uint16_t kLongestName = 127;
// An environment block is at most 32 KB long.
constexpr uint16_t kEnvironmentLimit = 0x8000;
constexpr uint16_t kEnvironmentSegmentInPrefix = 0x2C;
constexpr uint16_t kCommandTailInPrefix = 0x80;
constexpr uint16_t kUnknownDrive = 0xFFFF;
constexpr uint32_t kLargestFreeSpace = 0x7FFFFFFF;

// A name as DOS takes it, ended by a NUL.
class AsciizName {
public:
    // False for a name longer than DOS's paths.
    [[nodiscard]] bool Take(TextView text) {
        if (text.Length > kLongestName) return false;
        for (uint16_t index = 0; index < text.Length; ++index) m_bytes[index] = text[index];
        m_bytes[text.Length] = 0;
        return true;
    }
    [[nodiscard]] uint16_t Offset() const { return NearOffset(m_bytes); }

private:
    uint8_t m_bytes[kLongestName + 1]{};
};

// Calls DOS with DS:DX at `name`.
[[nodiscard]] DosError CallDosOnName(DosRegisters& registers, TextView name) {
    AsciizName asciiz;
    if (!asciiz.Take(name)) return DosError::PathNotFound;
    registers.Dx = asciiz.Offset();
    return CallDos(registers);
}

// Functions 4Eh and 4Fh work in the transfer area, so every search gets
// its own record as the transfer area before each step: the default area
// in the program segment prefix would overlap the command tail, and two
// searches (a directory and its subdirectory) must not share one.
void SetTransferArea(SearchRecord& record) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x1A);
    registers.Dx = NearOffset(&record);
    CallDosWithoutResult(registers);
}

// Where function 44h leaves its answer when it succeeds; a failure always
// leaves the error code in AX.
enum class AnswerRegister : uint8_t { Ax, Dx };

DeviceControlAnswer AskDeviceControl(uint8_t subfunction, uint8_t drive, AnswerRegister answerRegister) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x44, subfunction);
    registers.Bx = drive;
    if (CallDosForCarry(registers) == DosCarry::Set) return DeviceControlAnswer{true, registers.Ax};
    return DeviceControlAnswer{false, answerRegister == AnswerRegister::Dx ? registers.Dx : registers.Ax};
}

[[nodiscard]] DosError CallDosOnHandle(uint16_t function, FileHandle handle) {
    DosRegisters registers{};
    registers.Ax = function;
    registers.Bx = handle;
    return CallDos(registers);
}

}  // namespace

Interrupt21Services::Interrupt21Services(void (*finishConsole)()) : m_finishConsole(finishConsole) {}

uint8_t Interrupt21Services::MajorVersion() { return HighByte(FullVersion()); }

// Function 30h: AL the major, AH the minor version.
uint16_t Interrupt21Services::FullVersion() {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x30);
    CallDosWithoutResult(registers);
    return static_cast<uint16_t>(LowByte(registers.Ax) << 8 | HighByte(registers.Ax));
}

void Interrupt21Services::HookCriticalErrors(CriticalErrorRoutine handler) {
    InstallCriticalErrorRoutine(handler, FullVersion());
}

// Function 35h answers in ES:BX; the compiler counts on ES being DS.
void Interrupt21Services::GetInterruptVector(uint8_t number, uint16_t& segment, uint16_t& offset) {
    uint16_t vectorSegment;
    uint16_t vectorOffset;
    asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %0\n\tpopw %%es"
                 : "=r"(vectorSegment), "=b"(vectorOffset)
                 : "a"(DosFunction(0x35, number))
                 : "memory");
    segment = vectorSegment;
    offset = vectorOffset;
}

uint8_t Interrupt21Services::CurrentDrive() {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x19);
    CallDosWithoutResult(registers);
    return LowByte(registers.Ax);
}

void Interrupt21Services::SelectDrive(uint8_t drive) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x0E);
    registers.Dx = drive;
    CallDosWithoutResult(registers);
}

DosError Interrupt21Services::GetCurrentDirectory(uint8_t drive, Text<64>& directory) {
    uint8_t buffer[64]{};
    DosRegisters registers{};
    registers.Ax = DosFunction(0x47);
    registers.Dx = drive;
    registers.Si = NearOffset(buffer);
    DosError error = CallDos(registers);
    directory.Clear();
    if (Failed(error)) return error;
    for (uint16_t index = 0; index < sizeof buffer && buffer[index] != 0; ++index) directory.Append(buffer[index]);
    return DosError::None;
}

DosError Interrupt21Services::ChangeDirectory(TextView path) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x3B);
    return CallDosOnName(registers, path);
}

// Function 36h: AX sectors per cluster (FFFFh for a drive DOS does not
// know), BX free clusters, CX bytes per sector.  The product is kept below
// 2 GB, as the signed result requires.
int32_t Interrupt21Services::FreeSpace(uint8_t drive) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x36);
    registers.Dx = drive;
    CallDosWithoutResult(registers);
    if (registers.Ax == kUnknownDrive) return -1;
    uint64_t bytes = static_cast<uint64_t>(static_cast<uint32_t>(registers.Ax) * registers.Cx) * registers.Bx;
    if (bytes > kLargestFreeSpace) bytes = kLargestFreeSpace;
    return static_cast<int32_t>(bytes);
}

DeviceControlAnswer Interrupt21Services::IsRemovable(uint8_t drive) {
    return AskDeviceControl(0x08, drive, AnswerRegister::Ax);
}

DeviceControlAnswer Interrupt21Services::DeviceAttributes(uint8_t drive) {
    return AskDeviceControl(0x09, drive, AnswerRegister::Dx);
}

DeviceControlAnswer Interrupt21Services::LogicalDriveMap(uint8_t drive) {
    return AskDeviceControl(0x0E, drive, AnswerRegister::Ax);
}

// DOS fills the whole record whatever the use.
DosError Interrupt21Services::FindFirst(SearchRecord& record, TextView pattern, uint8_t attributeMask, SearchUse) {
    SetTransferArea(record);
    DosRegisters registers{};
    registers.Ax = DosFunction(0x4E);
    registers.Cx = attributeMask;
    return CallDosOnName(registers, pattern);
}

DosError Interrupt21Services::FindNext(SearchRecord& record) {
    SetTransferArea(record);
    DosRegisters registers{};
    registers.Ax = DosFunction(0x4F);
    return CallDos(registers);
}

DosError Interrupt21Services::CreateFile(TextView name, uint8_t attributes, FileHandle& handle) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x3C);
    registers.Cx = attributes;
    DosError error = CallDosOnName(registers, name);
    if (!Failed(error)) handle = registers.Ax;
    return error;
}

// A DOS that takes no sharing mode refuses the bits as an invalid access
// code, or (a network redirector without them) as an invalid function: the
// file is opened again without them, as every DOS opens it.
DosError Interrupt21Services::OpenFile(TextView name, FileAccess access, FileSharing sharing, FileHandle& handle) {
    DosRegisters registers{};
    uint8_t code = static_cast<uint8_t>(static_cast<uint8_t>(access) | static_cast<uint8_t>(sharing));
    registers.Ax = DosFunction(0x3D, code);
    DosError error = CallDosOnName(registers, name);
    if (sharing != FileSharing::Compatibility &&
        (error == DosError::InvalidAccessCode || error == DosError::InvalidFunction))
        return OpenFile(name, access, FileSharing::Compatibility, handle);
    if (!Failed(error)) handle = registers.Ax;
    return error;
}

DosError Interrupt21Services::CloseFile(FileHandle handle) { return CallDosOnHandle(DosFunction(0x3E), handle); }

DosError Interrupt21Services::ReadFile(FileHandle handle, void* buffer, uint16_t count, uint16_t& read) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x3F);
    registers.Bx = handle;
    registers.Cx = count;
    registers.Dx = NearOffset(buffer);
    DosError error = CallDos(registers);
    read = Failed(error) ? 0 : registers.Ax;
    return error;
}

DosError Interrupt21Services::WriteFile(FileHandle handle, const void* buffer, uint16_t count, uint16_t& written) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x40);
    registers.Bx = handle;
    registers.Cx = count;
    registers.Dx = NearOffset(buffer);
    DosError error = CallDos(registers);
    written = Failed(error) ? 0 : registers.Ax;
    return error;
}

// Function 42h: the offset in CX:DX, the new position back in DX:AX.
DosError Interrupt21Services::SeekFile(FileHandle handle, SeekOrigin origin, int32_t offset, uint32_t& position) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x42, static_cast<uint8_t>(origin));
    registers.Bx = handle;
    registers.Cx = static_cast<uint16_t>(static_cast<uint32_t>(offset) >> 16);
    registers.Dx = static_cast<uint16_t>(offset);
    DosError error = CallDos(registers);
    if (!Failed(error)) position = static_cast<uint32_t>(registers.Dx) << 16 | registers.Ax;
    return error;
}

DosError Interrupt21Services::GetAttributes(TextView name, uint16_t& attributes) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x43, 0x00);
    DosError error = CallDosOnName(registers, name);
    if (!Failed(error)) attributes = registers.Cx;
    return error;
}

DosError Interrupt21Services::SetAttributes(TextView name, uint16_t attributes) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x43, 0x01);
    registers.Cx = attributes;
    return CallDosOnName(registers, name);
}

// Function 57h: the time word in CX, the date word in DX.
DosError Interrupt21Services::GetTimeStamp(FileHandle handle, uint32_t& stamp) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x57, 0x00);
    registers.Bx = handle;
    DosError error = CallDos(registers);
    if (!Failed(error)) stamp = static_cast<uint32_t>(registers.Dx) << 16 | registers.Cx;
    return error;
}

DosError Interrupt21Services::SetTimeStamp(FileHandle handle, uint32_t stamp) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x57, 0x01);
    registers.Bx = handle;
    registers.Cx = static_cast<uint16_t>(stamp);
    registers.Dx = static_cast<uint16_t>(stamp >> 16);
    return CallDos(registers);
}

DosError Interrupt21Services::DeleteFile(TextView name) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x41);
    return CallDosOnName(registers, name);
}

// Function 56h: the old name at DS:DX, the new one at ES:DI.
DosError Interrupt21Services::RenameFile(TextView oldName, TextView newName) {
    AsciizName asciizNewName;
    if (!asciizNewName.Take(newName)) return DosError::PathNotFound;
    DosRegisters registers{};
    registers.Ax = DosFunction(0x56);
    registers.Di = asciizNewName.Offset();
    return CallDosOnName(registers, oldName);
}

// DOS keeps nothing that tells one file from another: the removal compares
// the length and the first bytes, which are what a virus changes.
void Interrupt21Services::IdentifyFile(FileHandle, FileIdentity& identity) { identity = FileIdentity{}; }

// From DOS 3.0 on, the environment block ends with an empty string, a word
// counting the strings that follow (1) and the program's full path.
void Interrupt21Services::ProgramPath(Text<128>& path) {
    path.Clear();
    if (MajorVersion() < 3) return;
    uint16_t environment = FarReadWord(ProgramSegment(), kEnvironmentSegmentInPrefix);
    if (environment == 0) return;
    uint16_t offset = 0;
    while (FarReadByte(environment, offset) != 0) {
        while (FarReadByte(environment, offset) != 0)
            if (++offset >= kEnvironmentLimit) return;
        ++offset;
    }
    if (FarReadWord(environment, static_cast<uint16_t>(offset + 1)) == 0) return;
    for (offset = static_cast<uint16_t>(offset + 3); path.Length() < Text<128>::kCapacity; ++offset) {
        uint8_t character = FarReadByte(environment, offset);
        if (character == 0) break;
        path.Append(character);
    }
}

// The program segment prefix holds the tail at 80h: its length, the text
// and a CR that is not counted.
void Interrupt21Services::CommandTail(Text<127>& tail) {
    uint16_t segment = ProgramSegment();
    uint8_t length = FarReadByte(segment, kCommandTailInPrefix);
    if (length > Text<127>::kCapacity) length = Text<127>::kCapacity;
    tail.Clear();
    for (uint8_t index = 0; index < length; ++index)
        tail.Append(FarReadByte(segment, static_cast<uint16_t>(kCommandTailInPrefix + 1 + index)));
}

void Interrupt21Services::SetClosingHook(void (*hook)()) { m_closingHook = hook; }

// The closing hook runs once: an end that its own work brings about (a
// Ctrl-Break while it writes, a second critical error left with Esc) ends
// the program at once.  DOS closes the files and puts the vectors of
// interrupts 22h, 23h and 24h back from the program segment prefix.
void Interrupt21Services::EndProgram(uint8_t exitCode) {
    if (!m_closingStarted) {
        m_closingStarted = true;
        if (m_closingHook != nullptr) m_closingHook();
    }
    if (m_finishConsole != nullptr) m_finishConsole();
    asm volatile("int $0x21" : : "a"(DosFunction(0x4C, exitCode)) : "memory");
    __builtin_unreachable();
}
