#pragma once
// An in-memory DOS for the unit tests of the core: drives, directories and
// files with attributes and time stamps, handles, directory searches, the
// answers of device control, and the faults a real disk produces (failing
// calls, critical errors, a full disk).  Tests set it up and read it back
// through the methods below, which take DOS paths such as "C:\\DOS\\FORMAT.COM";
// the core reaches it through DosServices only.
//
// The program ends by EndProgram, which must not return.  The core is built
// without exceptions, so nothing may unwind through its frames; a run of the
// core therefore goes on a thread of its own (RunUntilEnd), and EndProgram
// hands the exit code to the waiting test and parks that thread for good.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

enum class FakeDriveKind : uint8_t { Fixed, Floppy, Network };

// The calls that fault injection can aim at.
enum class FakeOperation : uint8_t {
    FindFirst,
    FindNext,
    CreateFile,
    OpenFile,
    CloseFile,
    ReadFile,
    WriteFile,
    SeekFile,
    GetAttributes,
    SetAttributes,
    GetTimeStamp,
    SetTimeStamp,
    DeleteFile,
    RenameFile,
    ChangeDirectory,
    GetCurrentDirectory,
    HoldFile,
};

// Thrown by EndProgram only when it is called outside RunUntilEnd, from
// test code; inside a run the program ends by parking its thread.
struct FakeProgramEnded {
    uint8_t ExitCode;
};

struct FakeRunResult {
    bool ProgramEnded;  // false: the body returned without EndProgram
    uint8_t ExitCode;   // 0 unless the program ended
};

// A view of the bytes of `text`, which must outlive it.
[[nodiscard]] TextView FakeText(const std::string& text);
[[nodiscard]] std::string FakeString(TextView text);

// A DOS date and time as function 57h keeps them: time in the low word,
// date in the high word.
[[nodiscard]] uint32_t FakeStamp(int year, int month, int day, int hour, int minute, int second);

struct FakeDosNode;
struct FakeResolvedPath;
struct FakeLookup;

class FakeDos final : public DosServices {
public:
    static constexpr int32_t kDefaultFreeSpace = 10'000'000;
    static constexpr uint8_t kDefaultMajorVersion = 5;
    // 1996-06-15 12:00:00, the stamp a written file gets when it is closed.
    static constexpr uint32_t kDefaultNowStamp = 0x20CF6000;

    FakeDos();
    ~FakeDos();
    FakeDos(const FakeDos&) = delete;
    FakeDos& operator=(const FakeDos&) = delete;

    // Back to a fresh machine: drive C: (fixed, empty) current, nothing
    // open, no faults, empty log.  The attached memory stays attached.
    void Reset();
    // Where GetInterruptVector reads the vectors that are not set here.
    void AttachMemory(MemoryView* memory) { m_memory = memory; }

    // ---- Drives -------------------------------------------------------
    void AddDrive(char letter, FakeDriveKind kind = FakeDriveKind::Fixed);
    void RemoveDrive(char letter);
    void SetCurrentDrive(char letter);
    void SetFreeSpace(char letter, int32_t bytes);
    // Answers that replace the ones the drive's kind gives (also for an
    // unmapped letter).
    void SetRemovableAnswer(char letter, DeviceControlAnswer answer);
    void SetDeviceAttributesAnswer(char letter, DeviceControlAnswer answer);
    void SetLogicalDriveMap(char letter, DeviceControlAnswer answer);

    // ---- Files and directories -----------------------------------------
    // Names are kept exactly as given (normally upper case) and must be
    // 8.3; missing parent directories are created.  AddFile over an
    // existing file replaces its bytes, attributes and stamp in place.
    void AddDirectory(const std::string& path, uint8_t attributes = FileAttribute::Directory);
    void AddFile(const std::string& path, std::vector<uint8_t> bytes, uint8_t attributes = FileAttribute::Archive,
                 uint32_t stamp = 0);
    // These throw std::invalid_argument for a path that names nothing.
    [[nodiscard]] std::vector<uint8_t> FileBytes(const std::string& path) const;
    [[nodiscard]] uint8_t Attributes(const std::string& path) const;
    [[nodiscard]] uint32_t TimeStamp(const std::string& path) const;
    [[nodiscard]] bool Exists(const std::string& path) const;
    // The entries of a directory in their listing order, without "." and "..".
    [[nodiscard]] std::vector<std::string> ListNames(const std::string& directoryPath) const;
    [[nodiscard]] int OpenHandleCount() const;

    // Another file put into the place of `path`, as a rename over it does:
    // a new file under the same name, whatever handles of the old one hold.
    void ReplaceFile(const std::string& path, std::vector<uint8_t> bytes, uint8_t attributes = FileAttribute::Archive,
                     uint32_t stamp = 0);
    // Another run of the program holds the file at `path` for a change of
    // its own (or holds it no more): HoldFile of it, and an opening of it
    // that denies writes, fail with a sharing violation meanwhile.
    void HoldForAnotherRun(const std::string& path, bool held = true);

    // ---- Settings --------------------------------------------------------
    void SetMajorVersion(uint8_t version) { m_state.MajorVersion = version; }
    void SetProgramPath(std::string path) { m_state.ProgramPath = std::move(path); }
    void SetCommandTail(std::string tail) { m_state.CommandTail = std::move(tail); }
    void SetNowStamp(uint32_t stamp) { m_state.NowStamp = stamp; }
    void SetInterruptVector(uint8_t number, uint16_t segment, uint16_t offset);
    // What ReadingGapOfDirectory answers for a directory named exactly so
    // ("C:\\GAMES.ZIP", "" for the current drive's root); None for any other.
    void SetReadingGap(const std::string& directory, ReadingGap gap) { m_state.ReadingGaps[directory] = gap; }

    // ---- Faults ------------------------------------------------------------
    // After `letThrough` matching calls have passed, the next `count` calls
    // of `operation` whose path matches `pathFilter` fail with `error` and
    // change nothing.  A filter matches a path equal to it or ending in "\"
    // and it, ignoring case; an empty filter matches every path.  Calls on a
    // handle match the path the file was opened by.
    void FailNext(FakeOperation operation, DosError error, int count = 1, std::string pathFilter = "",
                  int letThrough = 0);
    // The next `count` attempts of matching calls raise critical error
    // `code`: the hooked handler is asked each time.  Retry attempts again
    // (the error persists until `count` attempts in all have raised it),
    // Fail makes the call fail with FailedOnInterrupt24, Terminate ends the
    // program with exit code 255 instead of returning.  Without a hooked
    // handler the call fails as on Fail.
    // `letThrough` counts matching attempts that pass before the first one.
    void RaiseCriticalError(FakeOperation operation, uint8_t code, std::string pathFilter = "", int count = 1,
                            int letThrough = 0);
    // From now on the files may grow by at most `bytes` more bytes in all: a
    // write that would pass the limit writes what is left and reports the
    // shorter count, without an error, as DOS does on a full disk.  Bytes
    // written over bytes a file already has take no room and always go in.
    void LimitWrites(uint32_t bytes) { m_state.WriteBudget = bytes; }
    // The next `count` writes whose path matches take at most `taken` bytes
    // each and report that count without an error.
    void ShortenNextWrites(uint16_t taken, int count = 1, std::string pathFilter = "", int letThrough = 0);
    // The next `count` writes of no bytes whose path matches answer success
    // and leave the file as long as it was, as a driver does that takes
    // such a write for nothing to do instead of a cut.
    void IgnoreNextCuts(int count = 1, std::string pathFilter = "", int letThrough = 0);
    // Once, when a matching call begins (after `letThrough` matching calls
    // have passed), `action` runs before the call looks at anything: what
    // another program does at that moment.
    void BeforeCall(FakeOperation operation, std::string pathFilter, std::function<void()> action, int letThrough = 0);
    void RemoveWriteLimit() { m_state.WriteBudget.reset(); }

    // ---- What happened -------------------------------------------------
    // One line per call, e.g. "OpenFile C:\X.COM 2", "ReadFile C:\X.COM 1",
    // "CriticalError 2 Retry", "EndProgram 255"; paths upper case and full,
    // numbers in decimal.
    [[nodiscard]] const std::vector<std::string>& CallLog() const { return m_state.CallLog; }
    void ClearCallLog() { m_state.CallLog.clear(); }
    [[nodiscard]] std::optional<uint8_t> ExitCode() const { return m_state.ExitCode; }
    [[nodiscard]] int ClosingHookRuns() const { return m_state.ClosingHookRuns; }
    // True while the hooked critical-error handler runs inside a call.
    [[nodiscard]] bool HandlingCriticalError() const { return m_state.InsideCriticalHandler; }

    // Runs `body` (normally the core's main routine) until it returns or
    // the program ends.  Exceptions from the body reach the caller.
    [[nodiscard]] FakeRunResult RunUntilEnd(std::function<void()> body);

    // ---- DosServices -------------------------------------------------------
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
    ReadingGap ReadingGapOfDirectory(TextView directory) override;
    void ProgramPath(Text<128>& path) override;
    void CommandTail(Text<127>& tail) override;
    void SetClosingHook(void (*hook)()) override;
    [[noreturn]] void EndProgram(uint8_t exitCode) override;

private:
    static constexpr int kDriveCount = 26;
    static constexpr FileHandle kFirstHandle = 5;  // 0 to 4 are the standard devices
    static constexpr FileHandle kHandleCount = 20;

    struct Drive {
        bool Mapped = false;
        FakeDriveKind Kind = FakeDriveKind::Fixed;
        std::shared_ptr<FakeDosNode> Root;
        std::vector<std::string> CurrentDirectory;  // stored names from the root
        int32_t FreeSpace = kDefaultFreeSpace;
        std::optional<DeviceControlAnswer> RemovableAnswer;
        std::optional<DeviceControlAnswer> AttributesAnswer;
        std::optional<DeviceControlAnswer> DriveMapAnswer;
    };
    struct OpenFileState {
        std::shared_ptr<FakeDosNode> Node;
        std::string Path;
        FileAccess Access = FileAccess::ReadOnly;
        uint32_t Position = 0;
        bool Written = false;
        // Set by function 57h; DOS writes it into the entry at the close,
        // and a later write makes the close stamp the file with "now".
        std::optional<uint32_t> StampAtClose;
    };
    struct Search {
        std::shared_ptr<FakeDosNode> Directory;
        bool DirectoryIsRoot = false;
        std::array<uint8_t, 11> Pattern{};
        uint8_t AttributeMask = 0;
        SearchUse Use = SearchUse::EveryField;
        std::string Path;
    };
    struct Fault {
        FakeOperation Operation;
        DosError Error;
        int Remaining;
        std::string PathFilter;
        int LetThrough;
    };
    struct ShortWrite {
        FakeOperation Operation;
        uint16_t Taken;
        int Remaining;
        std::string PathFilter;
        int LetThrough;
    };
    struct IgnoredCut {
        FakeOperation Operation;
        int Remaining;
        std::string PathFilter;
        int LetThrough;
    };
    struct CallAction {
        FakeOperation Operation;
        std::string PathFilter;
        std::function<void()> Action;
        int LetThrough;
    };
    struct CriticalFault {
        FakeOperation Operation;
        uint8_t Code;
        int Remaining;
        std::string PathFilter;
        int LetThrough;
    };
    struct State {
        std::array<Drive, kDriveCount> Drives{};
        int CurrentDrive = 2;
        uint8_t MajorVersion = kDefaultMajorVersion;
        std::string ProgramPath = "C:\\TUBRAN.EXE";
        std::string CommandTail;
        uint32_t NowStamp = kDefaultNowStamp;
        std::array<std::optional<OpenFileState>, kHandleCount> Handles{};
        std::vector<Search> Searches;
        std::vector<Fault> Faults;
        std::vector<CriticalFault> CriticalFaults;
        std::vector<CallAction> CallActions;
        std::vector<ShortWrite> ShortWrites;
        std::vector<IgnoredCut> IgnoredCuts;
        std::optional<uint32_t> WriteBudget;
        std::array<std::optional<std::pair<uint16_t, uint16_t>>, 256> Vectors{};
        CriticalErrorRoutine CriticalHandler = nullptr;
        void (*ClosingHook)() = nullptr;
        bool ClosingHookRan = false;
        bool InsideCriticalHandler = false;
        int ClosingHookRuns = 0;
        std::optional<uint8_t> ExitCode;
        std::vector<std::string> CallLog;
        std::shared_ptr<FakeDosNode> HeldFile;
        std::map<std::string, ReadingGap> ReadingGaps;
    };

    [[nodiscard]] FakeResolvedPath Resolve(std::string_view path) const;
    [[nodiscard]] FakeLookup Lookup(const FakeResolvedPath& path) const;
    [[nodiscard]] FakeLookup LookupForTest(const std::string& path) const;
    [[nodiscard]] std::shared_ptr<FakeDosNode> ExistingNodeForTest(const std::string& path) const;
    // The directory named by the first `depth` components, made where missing.
    std::shared_ptr<FakeDosNode> MakeDirectoriesForTest(const FakeResolvedPath& path, size_t depth);
    [[nodiscard]] int DriveIndexOf(uint8_t driveNumberFromOne) const;
    [[nodiscard]] const Drive* MappedDrive(int index) const;
    [[nodiscard]] static int DriveIndexForTest(char letter);
    [[nodiscard]] Drive& DriveForTest(char letter);

    void Log(std::string line);
    [[nodiscard]] DosError InjectedFault(FakeOperation operation, const std::string& path);
    [[nodiscard]] OpenFileState* OpenedFile(FileHandle handle);
    [[nodiscard]] std::string HandlePath(FileHandle handle);
    [[nodiscard]] DosError NewHandle(std::shared_ptr<FakeDosNode> node, std::string path, FileAccess access,
                                     bool written, FileHandle& handle);
    void CloseHandle(FileHandle handle);
    [[nodiscard]] static bool IsFileOf(const std::shared_ptr<FakeDosNode>& node, const FileIdentity* identity);
    [[nodiscard]] DosError GetNodeAttributes(TextView name, const FileIdentity* identity, uint16_t& attributes);
    [[nodiscard]] DosError SetNodeAttributes(TextView name, const FileIdentity* identity, uint16_t attributes);
    void CloseAllHandles();
    [[nodiscard]] DosError ContinueSearch(const Search& search, uint32_t afterSequence, SearchRecord& record) const;

    State m_state;
    MemoryView* m_memory = nullptr;
};
