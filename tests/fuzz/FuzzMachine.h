#pragma once
// The fake machine of the fuzz target, made for thousands of runs a second.
//
// The unit tests run the core on a thread of its own, and an ended program
// parks that thread for good; over millions of inputs that would leave
// millions of threads.  Here a run of the core goes on a stack of its own on
// the fuzzing thread, and EndProgram switches back and leaves that stack to
// the next run.  Frames left that way are never unwound, so nothing they own
// may be on the heap: the core owns nothing there, and FuzzDos never ends the
// program from inside a FakeDos call.  A critical error answered with Esc is
// therefore turned into a failing call, and the program ends once that call
// is back, which is what FakeDos and both builds do.
//
// FuzzDos passes every DOS call to the FakeDos and keeps what the invariants
// look at afterwards: the handles still open and whether they were written
// through, the calls that failed, and every byte the core asked to write
// into each file.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "tests/fake/FakeDos.h"

struct FuzzHandle {
    bool FuzzHandleOpen = false;
    bool FuzzHandleWritten = false;
    std::string FuzzHandlePath;  // upper case, as the core named the file
};

struct FuzzFailedCall {
    FakeOperation FuzzFailedCallOperation;
    std::string FuzzFailedCallPath;
};

class FuzzDos final : public DosServices {
public:
    static constexpr FileHandle kHandleCount = 20;

    explicit FuzzDos(FakeDos& fake);
    FuzzDos(const FuzzDos&) = delete;
    FuzzDos& operator=(const FuzzDos&) = delete;

    // Forgets everything of the last run; the FakeDos is reset apart.
    void BeginRun();

    [[nodiscard]] bool Ended() const { return m_ended; }
    [[nodiscard]] uint8_t ExitCode() const { return m_exitCode; }
    [[nodiscard]] const std::array<FuzzHandle, kHandleCount>& Handles() const { return m_handles; }
    [[nodiscard]] bool CallFailed(FakeOperation operation, const std::string& path) const;
    // Every byte the core gave WriteFile for the file, written or not.
    [[nodiscard]] std::string WritesAskedFor(const std::string& path) const;

    // ---- DosServices -----------------------------------------------------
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
    DosError FindFirst(SearchRecord& record, TextView pattern, uint8_t attributeMask, SearchUse use) override;
    DosError FindNext(SearchRecord& record) override;
    DosError CreateFile(TextView name, uint8_t attributes, FileHandle& handle) override;
    using DosServices::OpenFile;
    DosError OpenFile(TextView name, FileAccess access, FileSharing sharing, FileHandle& handle) override;
    DosError CloseFile(FileHandle handle) override;
    DosError ReadFile(FileHandle handle, void* buffer, uint16_t count, uint16_t& read) override;
    DosError WriteFile(FileHandle handle, const void* buffer, uint16_t count, uint16_t& written) override;
    DosError SeekFile(FileHandle handle, SeekOrigin origin, int32_t offset, uint32_t& position) override;
    DosError GetAttributes(TextView name, uint16_t& attributes) override;
    DosError SetAttributes(TextView name, uint16_t attributes) override;
    DosError GetTimeStamp(FileHandle handle, uint32_t& stamp) override;
    DosError SetTimeStamp(FileHandle handle, uint32_t stamp) override;
    DosError DeleteFile(TextView name) override;
    DosError RenameFile(TextView oldName, TextView newName) override;
    void IdentifyFile(FileHandle handle, FileIdentity& identity) override;
    DosError GetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t& attributes) override;
    DosError SetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t attributes) override;
    DosError HoldFile(FileHandle handle) override;
    void ReleaseHeldFile() override;
    void ProgramPath(Text<128>& path) override;
    void CommandTail(Text<127>& tail) override;
    void SetClosingHook(void (*hook)()) override;
    [[noreturn]] void EndProgram(uint8_t exitCode) override;

private:
    static CriticalErrorAction AnswerCriticalError(uint8_t errorCode);

    // The two Note...Call routines return the error they are given, so that
    // a call and its bookkeeping read as one line.
    DosError NoteNamedCall(FakeOperation operation, TextView name, DosError error);
    DosError NoteHandleCall(FakeOperation operation, FileHandle handle, DosError error);
    void NoteOpened(TextView name, FileHandle handle, bool written, DosError error);
    void NoteWriteAskedFor(FileHandle handle, const void* buffer, uint16_t count);
    // Ends the program when a critical error was answered with Esc during
    // the call that just came back.
    void EndIfLeftAtPrompt();

    FakeDos& m_fake;
    CriticalErrorRoutine m_coreHandler = nullptr;
    void (*m_closingHook)() = nullptr;
    bool m_closingHookRan = false;
    bool m_leftAtPrompt = false;
    bool m_ended = false;
    uint8_t m_exitCode = 0;
    std::array<FuzzHandle, kHandleCount> m_handles{};
    std::vector<FuzzFailedCall> m_failedCalls;
    std::vector<std::pair<std::string, std::string>> m_writesAskedFor;  // path, bytes
};

// Runs `body` on the core's own stack until it returns or the program ends.
void RunOnCoreStack(void (*body)(void*), void* argument);
// Leaves the core's stack for good, back to where RunOnCoreStack was called.
[[noreturn]] void LeaveCoreStack();
