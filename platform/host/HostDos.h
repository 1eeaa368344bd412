#pragma once
// DOS services of the host build: drives A: to Z:, each a host directory
// or a disk image (drives/Drive.h).  What is DOS's own is kept here: the
// call dispatch through the critical-error handler, DOS paths, the drive
// letters and their current directories, the handle table and the
// searches, device control, and the end of the program.  Every call that
// names a path hands it to the drive that holds it.

#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Platform.h"
#include "platform/host/HostCriticalErrors.h"
#include "platform/host/HostDriveMapping.h"
#include "platform/host/HostFindings.h"
#include "platform/host/drives/DescriptorRoom.h"
#include "platform/host/drives/Drive.h"
#include "platform/host/drives/HostDirectoryState.h"
#include "platform/host/drives/OpenedContainers.h"

class HostDos final : public DosServices, private DescriptorHolder {
public:
    // A drive whose directory cannot be opened stays unmapped; the command
    // line checks the directories before.  `programPath` is a DOS path such
    // as C:\TUBRAN.EXE.  `finish(exitCode)` is called by EndProgram once the
    // closing hook has run and the open files are closed; it must not return.
    HostDos(std::vector<HostDriveMapping> drives, std::string programPath, std::string commandTail,
            std::function<void(uint8_t)> finish);
    ~HostDos();
    HostDos(const HostDos&) = delete;
    HostDos& operator=(const HostDos&) = delete;

    // The interrupt vectors that GetInterruptVector reports come from the
    // vector table of this memory; without one every vector is 0:0.
    void UseMemoryForVectors(MemoryView& memory);
    // Chosen once, before the first search.
    void SetArchiveOpening(ArchiveOpening opening) { m_containers.SetArchiveOpening(opening); }
    // The most the temporary files of members unpacked whole hold at once.
    void SetTemporarySpace(uint64_t bytes) { m_containers.SetTemporarySpace(bytes); }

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

    // Where a DOS file name lies on the host: its drive's letter and the
    // host path, from the drive's directory and absolute.  False when the
    // name leads to no directory of a drive.
    [[nodiscard]] bool PlaceOfFile(TextView dosName, HostFilePlace& place);

    void SetClosingHook(void (*hook)()) override;
    [[noreturn]] void EndProgram(uint8_t exitCode) override;

    // Told once for each DOS name of a file or directory that could not be
    // opened because the process may hold no more descriptors, even after
    // it gave back those it held to save work later: a search or a read
    // that DOS would only see fail, and a walk would pass by.  Told once
    // the call that met it is done, so that the listener may use DOS.
    using UnopenedListener = std::function<void(TextView dosName)>;
    void ListenToUnopened(UnopenedListener listener) { m_unopenedListener = std::move(listener); }

private:
    static constexpr uint8_t kDriveCount = 26;
    static constexpr FileHandle kFirstFileHandle = 5;
    static constexpr FileHandle kHandleCount = 20;

    struct LetterDrive {
        std::unique_ptr<Drive> LetterBackend;
        HostDriveKind LetterKind = HostDriveKind::Fixed;
        std::vector<std::string> LetterCurrentDirectory;  // DOS names from the root
    };
    // A search under way: the drive that holds its directory, and its cursor.
    struct HostSearch {
        uint8_t SearchDrive = 0;
        Drive* SearchBackend = nullptr;
        std::unique_ptr<DriveSearch> SearchCursor;
        uint64_t SearchLastUse = 0;
    };
    // The directories of the last path parsed that began with drive and root.
    struct ParsedDirectory {
        bool ParsedValid = false;
        std::string ParsedText;
        DosPath ParsedPath;
    };

    // Runs an operation on the drive through the critical-error handler.
    template <typename Attempt>
    [[nodiscard]] DosError Guarded(uint8_t driveIndex, const Attempt& attempt);

    // Asked on every call: kept where the calls can have them in line.
    [[nodiscard]] bool IsMapped(uint8_t driveIndex) const {
        return driveIndex < kDriveCount && m_drives[driveIndex].LetterBackend != nullptr;
    }
    [[nodiscard]] HostMedium MediumOf(uint8_t driveIndex) const {
        return IsMapped(driveIndex) ? m_drives[driveIndex].LetterBackend->Medium() : HostMedium::Fixed;
    }
    [[nodiscard]] uint8_t DriveNamedBy(TextView path) const;
    [[nodiscard]] uint8_t DriveOfSearch(const SearchRecord& record) const;
    [[nodiscard]] bool DriveIndexOf(uint8_t driveNumber, uint8_t& driveIndex) const;  // 0 = current, 1 = A:
    [[nodiscard]] bool IsKnownToDeviceControl(uint8_t driveNumber, uint8_t& driveIndex) const;
    void MapDrive(const HostDriveMapping& mapping);

    [[nodiscard]] DosError StartPath(TextView text, DosPath& path, std::string& rest) const;
    [[nodiscard]] DosError ParseDirectoryPath(TextView text, DosPath& path) const;
    [[nodiscard]] DosError ParseFilePath(TextView text, DosPath& directory, std::string& finalName);
    // The drive that holds a named file's directory.
    [[nodiscard]] Drive& DriveForName(const DosPath& directory);

    [[nodiscard]] HostAttempt ChangeDirectoryAttempt(TextView path);
    [[nodiscard]] HostAttempt FindFirstAttempt(SearchRecord& record, TextView pattern, uint8_t attributeMask,
                                               SearchUse use);
    [[nodiscard]] HostAttempt FindNextAttempt(SearchRecord& record);
    [[nodiscard]] HostAttempt DeliverSearchStep(uint32_t searchId, HostSearch& search, uint32_t index,
                                                SearchRecord& record);
    [[nodiscard]] static HostAttempt DeliverVolumeLabel(const FcbName& label, const FcbName& pattern,
                                                        SearchRecord& record);
    [[nodiscard]] uint32_t StartSearch(HostSearch search);
    void LimitSearchesHoldingDirectories(uint32_t keptSearchId);

    [[nodiscard]] HostAttempt CreateFileAttempt(TextView name, uint8_t attributes, FileHandle& handle);
    [[nodiscard]] HostAttempt OpenFileAttempt(TextView name, FileAccess access, FileHandle& handle);
    [[nodiscard]] HostAttempt GetAttributesAttempt(TextView name, uint16_t& attributes);
    [[nodiscard]] HostAttempt SetAttributesAttempt(TextView name, uint16_t attributes);
    [[nodiscard]] HostAttempt DeleteFileAttempt(TextView name);
    [[nodiscard]] HostAttempt RenameFileAttempt(TextView oldName, TextView newName);

    [[nodiscard]] DriveFile* FileOf(FileHandle handle);
    [[nodiscard]] bool FindFreeHandle(FileHandle& handle) const;
    void CloseAllFiles();

    // What a giving back of descriptors lets go of here: the directories of
    // the searches, which open theirs again when they go on, but the one
    // taking a step.
    void GiveBackDescriptors() override;
    void NoteIfUnopened(int hostError, TextView dosName) {
        if (IsShortOfDescriptors(hostError)) m_room.NoteUnopened(StringOfText(dosName));
    }
    void TellUnopenedOnce() {
        if (m_room.HasUnopenedToTell()) TellUnopened();
    }
    void TellUnopened();

    // First, so that they outlive the drives, files and searches that use them.
    DescriptorRoom m_room;
    HostDirectoryState m_hostState{m_room};
    OpenedContainers m_containers{m_room};

    std::array<LetterDrive, kDriveCount> m_drives;
    uint8_t m_currentDrive = 2;
    std::string m_programPath;
    std::string m_commandTail;
    std::function<void(uint8_t)> m_finish;
    MemoryView* m_vectorMemory = nullptr;
    CriticalErrorRoutine m_criticalErrorHandler = nullptr;
    void (*m_closingHook)() = nullptr;
    bool m_closingHookRun = false;
    bool m_filesClosedAtEnd = false;

    ParsedDirectory m_lastParsedDirectory;
    std::array<std::unique_ptr<DriveFile>, kHandleCount> m_files;
    std::unordered_map<uint32_t, HostSearch> m_searches;
    uint32_t m_lastSearchId = 0;
    uint64_t m_searchClock = 0;
    // The drive whose search step delivered last: a walk opens what it has
    // just found, which that drive may know by its whole name.
    Drive* m_driveFoundLast = nullptr;
    const DriveSearch* m_searchInStep = nullptr;
    UnopenedListener m_unopenedListener;
};
