/*
 * Declares the DosServices implementation for real DOS, where results come back through reference
 * parameters and most calls return a DosError beside them. A file is worked on through the
 * FileHandle that CreateFile or OpenFile fills in, until CloseFile. The object's own state
 * concerns the program's end: two callbacks and a flag.
 */
#pragma once
// The DOS services of the DOS build: interrupt 21h itself.  Every service
// answers with the error code DOS gives; names go to DOS as ASCIIZ strings.

#include <stdint.h>

#include "platform/Platform.h"

class Interrupt21Services final : public DosServices {
public:
    // `finishConsole` runs after the closing hook, right before the program
    // ends: it leaves the screen in order for the DOS prompt.
    explicit Interrupt21Services(void (*finishConsole)());

    uint8_t MajorVersion() override;
    void HookCriticalErrors(CriticalErrorRoutine handler) override;
    void GetInterruptVector(uint8_t number, uint16_t& segment, uint16_t& offset) override;

    uint8_t CurrentDrive() override;
    void SelectDrive(uint8_t drive) override;
    DosError GetCurrentDirectory(uint8_t drive, Text<64>& directory) override;
    DosError ChangeDirectory(TextView path) override;
    int32_t FreeSpace(uint8_t drive) override;

    DeviceControlAnswer IsRemovable(uint8_t drive) override;
    DeviceControlAnswer DeviceAttributes(uint8_t drive) override;
    DeviceControlAnswer LogicalDriveMap(uint8_t drive) override;

    using DosServices::FindFirst;
    // Declaring this overload alone would hide the base class's other FindFirst forms, hence the
    // using line above it.
    DosError FindFirst(SearchRecord& record, TextView pattern, uint8_t attributeMask, SearchUse use) override;
    // Continues the search held in `record`, so nested searches each need a record of their own.
    DosError FindNext(SearchRecord& record) override;

    DosError CreateFile(TextView name, uint8_t attributes, FileHandle& handle) override;
    using DosServices::OpenFile;
    DosError OpenFile(TextView name, FileAccess access, FileSharing sharing, FileHandle& handle) override;
    DosError CloseFile(FileHandle handle) override;
    // DOS reports no error at the end of a file: asking for 512 bytes with 100 left succeeds with
    // 100, and the next read gives 0.
    DosError ReadFile(FileHandle handle, void* buffer, uint16_t count, uint16_t& read) override;
    // A full disk is likewise no DOS error, only a `written` below `count`. A DOS write of 0 bytes
    // cuts or extends the file to the current position.
    DosError WriteFile(FileHandle handle, const void* buffer, uint16_t count, uint16_t& written) override;
    DosError SeekFile(FileHandle handle, SeekOrigin origin, int32_t offset, uint32_t& position) override;
    DosError GetAttributes(TextView name, uint16_t& attributes) override;
    DosError SetAttributes(TextView name, uint16_t attributes) override;
    DosError GetTimeStamp(FileHandle handle, uint32_t& stamp) override;
    DosError SetTimeStamp(FileHandle handle, uint32_t stamp) override;
    DosError DeleteFile(TextView name) override;
    DosError RenameFile(TextView oldName, TextView newName) override;
    void IdentifyFile(FileHandle handle, FileIdentity& identity) override;

    void ProgramPath(Text<128>& path) override;
    // DOS keeps the tail in 128 bytes whose first is the length, which leaves 127 for text.
    void CommandTail(Text<127>& tail) override;

    void SetClosingHook(void (*hook)()) override;
    [[noreturn]] void EndProgram(uint8_t exitCode) override;

private:
    [[nodiscard]] uint16_t FullVersion();

    void (*m_finishConsole)();
    // Null until a hook is set, so it needs a test before the call.
    void (*m_closingHook)() = nullptr;
    bool m_closingStarted = false;
};
