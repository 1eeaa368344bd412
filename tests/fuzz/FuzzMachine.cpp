/*
 * Passes the core's DOS calls on to a FakeDos, noting on the way which calls failed, which handles
 * are open and what was asked to be written, so that the fuzz target can check them after the run.
 * BeginRun comes first, then RunOnCoreStack runs the core on a separate stack. When the program
 * ends, EndProgram jumps from any depth of that stack back to the caller of RunOnCoreStack. A
 * critical error travels from the FakeDos through AnswerCriticalError to the core's handler, and a
 * wish to leave is carried out only after the FakeDos call has returned. The answering FuzzDos and
 * the one core stack are file-wide state, so only one run can be active at a time.
 */
#include "tests/fuzz/FuzzMachine.h"

#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/HeldEnds.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The two conditions are nested because a preprocessor
// without __has_feature could not parse them joined in one line.
#define TUBRAN_FUZZ_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC's way of saying the same. Where both hold, repeating an identical definition is allowed.
#define TUBRAN_FUZZ_ADDRESS_SANITIZER 1
#endif
#if defined(TUBRAN_FUZZ_ADDRESS_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Must not be 0: the fuzz target reports a program that ended with exit code 0 as broken.
constexpr uint8_t kExitCodeOfLeaving = 255;

// The FuzzDos whose critical-error answers go to the core's handler.
FuzzDos* s_answeringDos = nullptr;

// Folds only a to z and leaves other bytes as they are. Recorded paths are later compared byte for
// byte, so "c:\x.com" and "C:\X.COM" must become one spelling; a relative name is not made
// absolute.
std::string UpperPath(TextView name) {
    std::string path = FakeString(name);
    for (char& character : path)
        if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
    return path;
}

}  // namespace

FuzzDos::FuzzDos(FakeDos& fake) : m_fake(fake) {}

// Must be called before the core can meet a critical error, because AnswerCriticalError uses
// s_answeringDos without testing it. The pointer stays set after the run, so each new FuzzDos
// needs its own BeginRun. The FakeDos behind it is not reset here.
void FuzzDos::BeginRun() {
    m_coreHandler = nullptr;
    m_closingHook = nullptr;
    m_closingHookRan = false;
    m_leftAtPrompt = false;
    m_ended = false;
    m_exitCode = 0;
    m_handles = {};
    m_failedCalls.clear();
    m_writesAskedFor.clear();
    s_answeringDos = this;
}

// One failure at any time in the run is enough, even if the same call succeeded later. The path
// must be given in upper case, as it was recorded.
bool FuzzDos::CallFailed(FakeOperation operation, const std::string& path) const {
    for (const FuzzFailedCall& call : m_failedCalls)
        if (call.FuzzFailedCallOperation == operation && call.FuzzFailedCallPath == path) return true;
    return false;
}

// Gives what the core wanted written, including bytes the disk refused or cut short, and an empty
// string if nothing was asked for. Closing or deleting the file does not clear it.
std::string FuzzDos::WritesAskedFor(const std::string& path) const {
    for (const auto& [writtenPath, bytes] : m_writesAskedFor)
        if (writtenPath == path) return bytes;
    return std::string();
}

// ---- Bookkeeping -------------------------------------------------------------

DosError FuzzDos::NoteNamedCall(FakeOperation operation, TextView name, DosError error) {
    // The error goes back unchanged, so a caller can wrap the forwarded call in this one.
    if (Failed(error)) m_failedCalls.push_back(FuzzFailedCall{operation, UpperPath(name)});
    return error;
}

DosError FuzzDos::NoteHandleCall(FakeOperation operation, FileHandle handle, DosError error) {
    // A closed handle keeps its path in the table, so a failure on it is still noted under the
    // last file it led to.
    if (Failed(error) && handle < kHandleCount)
        m_failedCalls.push_back(FuzzFailedCall{operation, m_handles[handle].FuzzHandlePath});
    return error;
}

// Must run after the forwarded call, which fills in the handle. Replacing the whole entry drops
// the flags of an earlier file that had the same handle number.
void FuzzDos::NoteOpened(TextView name, FileHandle handle, bool written, DosError error) {
    if (Failed(error) || handle >= kHandleCount) return;
    m_handles[handle] = FuzzHandle{true, written, UpperPath(name)};
}

// Runs before the write is tried, so the result does not matter: a 10-byte write that fails and is
// asked for again leaves 20 bytes here. Writes to handles not opened through this class are left
// out.
void FuzzDos::NoteWriteAskedFor(FileHandle handle, const void* buffer, uint16_t count) {
    if (handle >= kHandleCount || !m_handles[handle].FuzzHandleOpen) return;
    const std::string& path = m_handles[handle].FuzzHandlePath;
    const char* bytes = static_cast<const char*>(buffer);
    for (auto& [writtenPath, asked] : m_writesAskedFor) {
        if (writtenPath != path) continue;
        asked.append(bytes, count);
        return;
    }
    m_writesAskedFor.emplace_back(path, std::string(bytes, count));
}

// Esc at the prompt: the failing call fails, and the program ends when it is
// back (or, in the middle of a change to a file, when that change is done).
// Ending here, inside the FakeDos call, would leave its strings behind.
CriticalErrorAction FuzzDos::AnswerCriticalError(uint8_t errorCode) {
    // The FakeDos calls a plain function without an object, so the object is found through the
    // file-wide pointer.
    FuzzDos& dos = *s_answeringDos;
    CriticalErrorAction action =
        dos.m_coreHandler != nullptr ? dos.m_coreHandler(errorCode) : CriticalErrorAction::Fail;
    if (action != CriticalErrorAction::Terminate) return action;
    // When the end is postponed, the exit code has been handed over and the flag must stay clear,
    // or the program would end as soon as this call returns.
    if (!PostponeEndWhileHeld(kExitCodeOfLeaving)) dos.m_leftAtPrompt = true;
    return CriticalErrorAction::Fail;
}

// Comes last in the forwarding methods, since it may not return: any note taken after it would be
// lost.
void FuzzDos::EndIfLeftAtPrompt() {
    if (!m_leftAtPrompt) return;
    // Cleared before ending, because the closing hook may make DOS calls of its own, and a flag
    // still set would end the program in the middle of the hook.
    m_leftAtPrompt = false;
    EndProgram(kExitCodeOfLeaving);
}

// ---- DosServices ---------------------------------------------------------------

uint8_t FuzzDos::MajorVersion() { return m_fake.MajorVersion(); }

// The FakeDos is given this class's routine instead of the core's, so that a Terminate answer
// never reaches it.
void FuzzDos::HookCriticalErrors(CriticalErrorRoutine handler) {
    m_coreHandler = handler;
    m_fake.HookCriticalErrors(&FuzzDos::AnswerCriticalError);
}

void FuzzDos::GetInterruptVector(uint8_t number, uint16_t& segment, uint16_t& offset) {
    m_fake.GetInterruptVector(number, segment, offset);
}

uint8_t FuzzDos::CurrentDrive() { return m_fake.CurrentDrive(); }
void FuzzDos::SelectDrive(uint8_t drive) { m_fake.SelectDrive(drive); }

DosError FuzzDos::GetCurrentDirectory(uint8_t drive, Text<64>& directory) {
    DosError error = m_fake.GetCurrentDirectory(drive, directory);
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::ChangeDirectory(TextView path) {
    DosError error = NoteNamedCall(FakeOperation::ChangeDirectory, path, m_fake.ChangeDirectory(path));
    EndIfLeftAtPrompt();
    return error;
}

// These queries do not look at the prompt flag; if it were raised during one, the end would come
// at the next call that does.
int32_t FuzzDos::FreeSpace(uint8_t drive) { return m_fake.FreeSpace(drive); }
DeviceControlAnswer FuzzDos::IsRemovable(uint8_t drive) { return m_fake.IsRemovable(drive); }
DeviceControlAnswer FuzzDos::DeviceAttributes(uint8_t drive) { return m_fake.DeviceAttributes(drive); }
DeviceControlAnswer FuzzDos::LogicalDriveMap(uint8_t drive) { return m_fake.LogicalDriveMap(drive); }

// Failed searches are not recorded, so CallFailed cannot tell of them.
DosError FuzzDos::FindFirst(SearchRecord& record, TextView pattern, uint8_t attributeMask, SearchUse use) {
    DosError error = m_fake.FindFirst(record, pattern, attributeMask, use);
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::FindNext(SearchRecord& record) {
    DosError error = m_fake.FindNext(record);
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::CreateFile(TextView name, uint8_t attributes, FileHandle& handle) {
    DosError error = NoteNamedCall(FakeOperation::CreateFile, name, m_fake.CreateFile(name, attributes, handle));
    // A created file counts as written even before its first byte, as creating it already changes
    // the disk.
    NoteOpened(name, handle, true, error);
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::OpenFile(TextView name, FileAccess access, FileSharing sharing, FileHandle& handle) {
    DosError error = NoteNamedCall(FakeOperation::OpenFile, name, m_fake.OpenFile(name, access, sharing, handle));
    // Not yet written, whatever access was asked for; only a successful WriteFile changes that.
    NoteOpened(name, handle, false, error);
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::CloseFile(FileHandle handle) {
    DosError error = NoteHandleCall(FakeOperation::CloseFile, handle, m_fake.CloseFile(handle));
    // A refused close leaves the handle marked open; the fuzz target excuses it by finding the
    // recorded failure.
    if (!Failed(error) && handle < kHandleCount) m_handles[handle].FuzzHandleOpen = false;
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::ReadFile(FileHandle handle, void* buffer, uint16_t count, uint16_t& read) {
    DosError error = NoteHandleCall(FakeOperation::ReadFile, handle, m_fake.ReadFile(handle, buffer, count, read));
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::WriteFile(FileHandle handle, const void* buffer, uint16_t count, uint16_t& written) {
    NoteWriteAskedFor(handle, buffer, count);
    DosError error = NoteHandleCall(FakeOperation::WriteFile, handle, m_fake.WriteFile(handle, buffer, count, written));
    // A short write succeeds as a call, so it marks the file as written too.
    if (!Failed(error) && handle < kHandleCount) m_handles[handle].FuzzHandleWritten = true;
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::SeekFile(FileHandle handle, SeekOrigin origin, int32_t offset, uint32_t& position) {
    DosError error = NoteHandleCall(FakeOperation::SeekFile, handle, m_fake.SeekFile(handle, origin, offset, position));
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::GetAttributes(TextView name, uint16_t& attributes) {
    DosError error = NoteNamedCall(FakeOperation::GetAttributes, name, m_fake.GetAttributes(name, attributes));
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::SetAttributes(TextView name, uint16_t attributes) {
    DosError error = NoteNamedCall(FakeOperation::SetAttributes, name, m_fake.SetAttributes(name, attributes));
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::GetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t& attributes) {
    // Noted as plain GetAttributes, so that one question to CallFailed covers both ways of asking;
    // SetAttributesOfFile does likewise.
    DosError error =
        NoteNamedCall(FakeOperation::GetAttributes, name, m_fake.GetAttributesOfFile(name, identity, attributes));
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::SetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t attributes) {
    DosError error =
        NoteNamedCall(FakeOperation::SetAttributes, name, m_fake.SetAttributesOfFile(name, identity, attributes));
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::HoldFile(FileHandle handle) {
    DosError error = NoteHandleCall(FakeOperation::HoldFile, handle, m_fake.HoldFile(handle));
    EndIfLeftAtPrompt();
    return error;
}

void FuzzDos::ReleaseHeldFile() { m_fake.ReleaseHeldFile(); }

DosError FuzzDos::GetTimeStamp(FileHandle handle, uint32_t& stamp) {
    DosError error = NoteHandleCall(FakeOperation::GetTimeStamp, handle, m_fake.GetTimeStamp(handle, stamp));
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::SetTimeStamp(FileHandle handle, uint32_t stamp) {
    DosError error = NoteHandleCall(FakeOperation::SetTimeStamp, handle, m_fake.SetTimeStamp(handle, stamp));
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::DeleteFile(TextView name) {
    DosError error = NoteNamedCall(FakeOperation::DeleteFile, name, m_fake.DeleteFile(name));
    EndIfLeftAtPrompt();
    return error;
}

DosError FuzzDos::RenameFile(TextView oldName, TextView newName) {
    // A failure is noted under the old name only, and open handles keep the path they were opened
    // with.
    DosError error = NoteNamedCall(FakeOperation::RenameFile, oldName, m_fake.RenameFile(oldName, newName));
    EndIfLeftAtPrompt();
    return error;
}

void FuzzDos::IdentifyFile(FileHandle handle, FileIdentity& identity) { m_fake.IdentifyFile(handle, identity); }
void FuzzDos::ProgramPath(Text<128>& path) { m_fake.ProgramPath(path); }
void FuzzDos::CommandTail(Text<127>& tail) { m_fake.CommandTail(tail); }
// Kept here and not passed on, because EndProgram below runs the hook itself.
void FuzzDos::SetClosingHook(void (*hook)()) { m_closingHook = hook; }

// As FakeDos does it: the closing hook once per run (an end from inside it
// ends with its own code), then back to the fuzzer.  The handles left open
// stay open in the FakeDos, for the invariants to see.
void FuzzDos::EndProgram(uint8_t exitCode) {
    if (m_closingHook != nullptr && !m_closingHookRan) {
        // Set before the call, or an end from inside the hook would start the hook again.
        m_closingHookRan = true;
        m_closingHook();
    }
    // Set only on this path: a body that simply returns leaves the program not ended, and the fuzz
    // target checks the two cases differently.
    m_ended = true;
    m_exitCode = exitCode;
    LeaveCoreStack();
}

// ---- The core's own stack ---------------------------------------------------------

namespace {

constexpr size_t kCoreStackSize = size_t{1} << 20;

struct CoreStackRecord {
    // Filled by swapcontext in RunOnCoreStack and resumed by LeaveCoreStack, so it is valid only
    // while that call is waiting.
    ucontext_t CoreStackCaller;
    ucontext_t CoreStackContext;
    void (*CoreStackBody)(void*);
    void* CoreStackArgument;
    // Learned on arrival at the core's stack and needed to announce the way back; set only in
    // address sanitizer builds.
    const void* CoreStackCallerBottom;
    size_t CoreStackCallerSize;
    alignas(64) unsigned char CoreStackBytes[kCoreStackSize];
};
CoreStackRecord CoreStack;

// The address sanitizer must know which stack is in use: the first switch
// to a stack tells it the stack's extent, the last one from a stack that is
// never resumed tells it to forget that stack's frames.  Its swapcontext
// clears what the frames left last time on the reused stack; it warns once
// that it does not fully support the call, which these notes make good.
void StartSwitchToCore(void** fakeStackSave) {
#if defined(TUBRAN_FUZZ_ADDRESS_SANITIZER)
    __sanitizer_start_switch_fiber(fakeStackSave, CoreStack.CoreStackBytes, sizeof CoreStack.CoreStackBytes);
#else
    (void)fakeStackSave;
#endif
}

void FinishSwitchToCore() {
#if defined(TUBRAN_FUZZ_ADDRESS_SANITIZER)
    // The null says there is no saved state to restore, as each run enters the stack afresh.
    __sanitizer_finish_switch_fiber(nullptr, &CoreStack.CoreStackCallerBottom, &CoreStack.CoreStackCallerSize);
#endif
}

void StartSwitchBackForGood() {
#if defined(TUBRAN_FUZZ_ADDRESS_SANITIZER)
    __sanitizer_start_switch_fiber(nullptr, CoreStack.CoreStackCallerBottom, CoreStack.CoreStackCallerSize);
#endif
}

void FinishSwitchBack(void* fakeStack) {
#if defined(TUBRAN_FUZZ_ADDRESS_SANITIZER)
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#else
    (void)fakeStack;
#endif
}

// An exception must not run off the core's stack, where nothing is there to
// catch it.  FakeProgramEnded comes from FakeConsole giving up on a key the
// input never gives, which no examination asks for.
void RunCoreBody() {
    FinishSwitchToCore();
    try {
        // Does not come back if the program ends through EndProgram.
        CoreStack.CoreStackBody(CoreStack.CoreStackArgument);
    } catch (const FakeProgramEnded& ended) {
        std::fprintf(stderr, "fuzz: the program ended outside the fuzz DOS with exit code %d\n", ended.ExitCode);
        std::abort();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "fuzz: exception on the core's stack: %s\n", failure.what());
        std::abort();
    }
    // Returning instead would end the thread, because the context has no successor in uc_link.
    LeaveCoreStack();
}

}  // namespace

// Returns both when the body returns and when the program ends inside it. It cannot be nested,
// since a second call would overwrite the stack in use.
void RunOnCoreStack(void (*body)(void*), void* argument) {
    CoreStack.CoreStackBody = body;
    CoreStack.CoreStackArgument = argument;
    // makecontext only alters a context that getcontext has filled, and the stack and link must be
    // set before it is called.
    if (getcontext(&CoreStack.CoreStackContext) != 0) std::abort();
    CoreStack.CoreStackContext.uc_stack.ss_sp = CoreStack.CoreStackBytes;
    CoreStack.CoreStackContext.uc_stack.ss_size = sizeof CoreStack.CoreStackBytes;
    CoreStack.CoreStackContext.uc_link = nullptr;
    // makecontext portably passes only int arguments, so the body and its argument travel through
    // CoreStack.
    makecontext(&CoreStack.CoreStackContext, &RunCoreBody, 0);
    void* fakeStack = nullptr;
    StartSwitchToCore(&fakeStack);
    // Gives 0 when LeaveCoreStack resumes this point; any other value means that the switch never
    // happened.
    if (swapcontext(&CoreStack.CoreStackCaller, &CoreStack.CoreStackContext) != 0) std::abort();
    FinishSwitchBack(fakeStack);
}

// To be called only on the core's stack. The frames there are dropped without running destructors,
// so whatever they own is not freed. setcontext returns only if it fails, hence the abort.
void LeaveCoreStack() {
    StartSwitchBackForGood();
    setcontext(&CoreStack.CoreStackCaller);
    std::abort();
}
