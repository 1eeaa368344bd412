#pragma once
// DOS services of the host build: host directories as DOS drives A: to Z:.
//
// Names are shown and looked up as DOS does it (8.3, upper case, CP437; a
// host name that is no 8.3 name gets an alias), directory searches return
// entries in the host directory's own order with "." and ".." first, and
// attributes and time stamps are kept in the host's permissions, extended
// attributes and modification times.  Only regular files and directories
// reached through a drive's directory are ever opened: every path is
// followed one directory at a time without following symbolic links, and
// ".." never leaves a drive's root.
//
// A drive may also be a disk image, and an archive or image met in a host
// directory may be shown as a directory of its members: the paths into
// them are followed by HostDosContainers.cpp, with the same search rules,
// and nothing in them is ever changed.

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Platform.h"
#include "platform/host/HostCriticalErrors.h"
#include "platform/host/HostDirectories.h"
#include "platform/host/HostFileFacts.h"
#include "platform/host/HostFindings.h"
#include "platform/host/HostLookAhead.h"
#include "platform/host/containers/Container.h"
#include "platform/host/containers/NestedContainers.h"

enum class HostDriveKind { Fixed, Floppy, Network };

// The process's own limit, or the system's table: either way, giving back
// descriptors this process holds may make room.
[[nodiscard]] inline bool IsShortOfDescriptors(int hostError) { return hostError == EMFILE || hostError == ENFILE; }

// Whether an archive or a disk image found in a host directory stays a file
// or is shown as a directory of the same name holding its members.
enum class ArchiveOpening { LeftAsFiles, AsDirectories };

// A drive is a host directory, or a disk image: a file holding a FAT file
// system (the first FAT partition of a partitioned image, or partition N
// when the path ends in "@N") or a CD image, read-only.
struct HostDriveMapping {
    char HostDriveLetter;
    std::string HostDriveDirectory;
    HostDriveKind HostDriveKindOf;
    // The disk image as the command line opened it when it checked the
    // drive, so that an image is read once; null for a directory, or for a
    // drive the host is to open itself.
    SharedContainer HostDriveImage = nullptr;
};

// The disk image a drive's path names, opened; null when the path names
// none (a directory, or a file that is no image the host can read).
[[nodiscard]] SharedContainer OpenDiskImageOfDrive(const std::string& path);

class HostDos final : public DosServices {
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
    void SetArchiveOpening(ArchiveOpening opening) { m_archiveOpening = opening; }
    // The most the temporary files of members unpacked whole hold at once.
    void SetTemporarySpace(uint64_t bytes) { m_temporarySpace->SetLimit(bytes); }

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
    static constexpr size_t kReadBufferSize = 4096;
    static constexpr uint32_t kLargestDosPosition = 0xFFFFFFFF;
    // "." and "..", which every directory below a root shows first.
    static constexpr uint32_t kDotEntries = 2;
    // Containers inside containers are opened this deep; a container's
    // member deeper down stays a file.  Each level holds what it unpacked,
    // and an archive that holds itself would otherwise go on as deep as the
    // walk does.
    static constexpr uint8_t kContainerNestingLimit = 4;

    // One directory of the path opened last on a drive: how it was reached
    // (its DOS name in its parent's listing) and the directory, open.
    struct OpenedStep {
        std::string StepDosName;
        SharedListing StepParentListing;
        SharedFd StepDirectory;
    };

    struct HostDrive {
        bool DriveMapped = false;
        // A disk image's file system; the drive then has no host directory.
        SharedContainer DriveContainer;
        HostDriveKind DriveKind = HostDriveKind::Fixed;
        UniqueFd DriveRoot;
        std::string DriveHostDirectory;  // absolute, as mapped
        std::vector<std::string> DriveCurrentDirectory;  // DOS names from the root
        // The root first.  Files are opened by path, most often in the
        // directory of the last search, whose directories are then taken
        // from here instead of being opened again one by one.
        std::vector<OpenedStep> DriveOpenedPath;
    };

    // A DOS directory path made absolute: its drive and the DOS names of
    // the directories from the drive's root.
    struct DosPath {
        uint8_t PathDrive = 0;
        std::vector<std::string> PathComponents;
    };

    // What a file path names: its directory, opened, and the entry there,
    // if there is one.
    struct ResolvedName {
        DosPath NameDirectoryPath;
        SharedFd NameDirectory;
        std::string NameDosName;
        bool NameExists = false;
        HostDirectoryEntry NameEntry;
    };
    enum class NameUse { ExistingName, NewName };
    // Whether the name is followed to read what it leads to or to change it.
    enum class PathUse { Reading, Changing };
    // Whether the last directory of a path may come from the drive's opened
    // path, or must be opened afresh, as changing into it requires.
    enum class LastStep { MayBeTaken, OpenedAfresh };

    struct OpenHostFile {
        UniqueFd FileFd;
        FileAccess FileAccessMode = FileAccess::ReadOnly;
        uint8_t FileDrive = 0;  // 0 = A:, whose kind judges the file's faults
        uint32_t FilePosition = 0;
        // The file's device and inode, read from the descriptor the first
        // time they are wanted: a handle opened only to read is rarely
        // asked, and a look at the file's status costs the host more than
        // the opening's seek to the end that gives the length.
        bool FileIdentityKnown = false;
        dev_t FileDevice = 0;
        ino_t FileInode = 0;
        // A handle opened for reading knows its file's length from the
        // opening on, as DOS keeps it in the open file's table entry, until
        // a write through DOS changes the file; one opened for writing asks
        // the host each time, so that a removal works on the length as it is.
        std::optional<uint64_t> FileKnownLength;
        // A file inside a container, read through it; such a handle has no
        // host descriptor and is always opened for reading.
        SharedContainer FileContainer;
        ContainerNodeIndex FileNode = kContainerRoot;
        bool FileFaultsAreDisks = false;

        [[nodiscard]] bool IsInUse() const { return FileFd.IsOpen() || FileContainer != nullptr; }
        std::vector<uint8_t> FileBuffer;  // file bytes from FileBufferStart on
        uint32_t FileBufferStart = 0;
        uint32_t FileBufferLength = 0;
        bool FileHasPendingStamp = false;
        timespec FilePendingStamp{};
    };

    // A directory inside a container: of an image drive, or of an archive or
    // image found in a host directory (and of those found inside them).
    struct ContainerPlace {
        SharedContainer PlaceContainer;  // null: the path stays in host directories
        ContainerNodeIndex PlaceNode = kContainerRoot;
        // Containers entered to come here, the image drive's or the file's
        // in a tree counted as the first.
        uint8_t PlaceDepth = 0;
        // The stamps "." and ".." show in the container's root, which is
        // a directory below a drive's root: the container file's own, and
        // its directory's.
        std::array<uint32_t, 2> PlaceRootDotStamps{};
        // A read fault of an image drive is a disk's, judged by the drive's
        // medium; one of an archive in a tree is a plain error of that file.
        bool PlaceFaultsAreDisks = false;
        // Where it lies on the host: the container file's path from the
        // drive's directory and the members' names after it.
        std::string PlaceRelativePath;
    };

    struct HostSearch {
        DosPath SearchDirectoryPath;
        ContainerPlace SearchPlace;
        FcbName SearchPattern{};
        // "*.*": no entry's name needs to be matched against the pattern.
        bool SearchTakesEveryName = false;
        // The pattern's directory, as it was given, when it named one from
        // a drive's root; empty otherwise.
        std::string SearchDirectoryText;
        uint8_t SearchMask = 0;
        SearchUse SearchUseOfEntries = SearchUse::EveryField;
        uint64_t SearchLastUse = 0;
        // Held only by the searches used last; the others open their
        // directory again when they go on.
        SharedFd SearchDirectory;
        SharedListing SearchListing;
    };

    // An entry a search step looked at.
    struct FoundEntry {
        bool FoundPresent = false;
        std::string_view FoundName;  // in the search's listing, or a dot entry's
        uint8_t FoundAttributes = 0;
        uint32_t FoundStamp = 0;
        uint32_t FoundSize = 0;
    };

    // The entry a search step delivered last.  A DOS program opens what it
    // has just found, by its whole path; that name, in that directory, is
    // taken from the search's listing without looking at the directory's
    // times again, as the search looked at them when it began.
    struct LastFoundEntry {
        SharedFd LastFoundDirectory;
        SharedListing LastFoundListing;
        size_t LastFoundIndex = 0;
        // The search's directory as its pattern named it from a drive's
        // root ("C:\GAMES"), empty for a pattern that did not; where the
        // directory stands on the drive's opened path.
        uint32_t LastFoundSearchId = 0;
        std::string LastFoundDirectoryText;
        uint8_t LastFoundDrive = 0;
        size_t LastFoundDepth = 0;
    };
    [[gnu::always_inline]] inline void NoteLastFound(uint32_t searchId, const HostSearch& search, size_t entryIndex);
    [[nodiscard]] const HostDirectoryEntry* LastFoundEntryNamed(const SharedFd& directory,
                                                                const std::string& dosName) const;
    [[nodiscard]] const HostDirectoryEntry* LastFoundEntryByPath(TextView name) const;
    [[nodiscard]] HostAttempt OpenEntry(int directoryFd, const std::string& hostName, FileAccess access,
                                        uint8_t driveIndex, FileHandle& handle);
    // In line: a walk opens every file it examines so.
    [[nodiscard]] [[gnu::always_inline]] inline HostAttempt OpenLastFoundEntry(const HostDirectoryEntry& entry,
                                                                                FileHandle& handle);

    // The stamp GetTimeStamp last gave for a file, and the exact time behind it.
    struct RememberedStamp {
        uint32_t RememberedDosStamp;
        timespec RememberedTime;
    };

    // The file whose attributes were changed last, as it stood before and
    // after the change.  A removal clears read-only (adding only the owner's
    // write bit, and storing bits the name does not show by itself) and then
    // gives back the word it read; that second change undoes the first
    // exactly, group and other write bits and the absent extended attribute
    // included, as long as the file still stands as the first change left it.
    struct AttributeChange {
        bool ChangePresent = false;
        dev_t ChangeDevice = 0;
        ino_t ChangeInode = 0;
        uint8_t ChangeWordBefore = 0;
        mode_t ChangeModeBefore = 0;
        mode_t ChangeModeAfter = 0;
        std::optional<uint8_t> ChangeStoredBefore;
        std::optional<uint8_t> ChangeStoredAfter;
    };

    // Runs an operation on the drive through the critical-error handler.
    template <typename Attempt>
    [[nodiscard]] DosError Guarded(uint8_t driveIndex, const Attempt& attempt);

    // Asked on every call: kept where the calls can have them in line.
    [[nodiscard]] bool IsMapped(uint8_t driveIndex) const {
        return driveIndex < kDriveCount && m_drives[driveIndex].DriveMapped;
    }
    // Only a floppy drive has a write-protect tab; a drive not mapped fails
    // every operation before any host call.
    [[nodiscard]] HostMedium MediumOf(uint8_t driveIndex) const {
        bool floppy = IsMapped(driveIndex) && m_drives[driveIndex].DriveKind == HostDriveKind::Floppy;
        return floppy ? HostMedium::Removable : HostMedium::Fixed;
    }
    // Whether the host error is a disk fault on the drive, one for the handler.
    [[nodiscard]] bool IsDiskFault(uint8_t driveIndex, int hostError) const;
    [[nodiscard]] uint8_t DriveNamedBy(TextView path) const;
    [[nodiscard]] uint8_t DriveOfSearch(const SearchRecord& record) const;
    [[nodiscard]] bool DriveIndexOf(uint8_t driveNumber, uint8_t& driveIndex) const;  // 0 = current, 1 = A:
    [[nodiscard]] std::vector<std::string> DosDirectoryOfWorkingDirectory(uint8_t driveIndex,
                                                                          const std::string& hostDirectory);

    [[nodiscard]] DosError StartPath(TextView text, DosPath& path, std::string& rest) const;
    [[nodiscard]] DosError ParseDirectoryPath(TextView text, DosPath& path) const;
    [[nodiscard]] DosError ParseFilePath(TextView text, DosPath& directory, std::string& finalName);
    [[nodiscard]] HostAttempt OpenDirectory(const DosPath& path, SharedFd& directory,
                                            LastStep lastStep = LastStep::MayBeTaken,
                                            PathUse pathUse = PathUse::Reading);
    [[nodiscard]] HostAttempt FollowOpenedPath(const DosPath& path, SharedFd& directory, LastStep lastStep,
                                               PathUse pathUse);
    [[nodiscard]] HostAttempt FollowHoldingLeast(const DosPath& path, SharedFd& directory);
    // The steps every following of a path takes: the listing of a directory
    // on the way, and the subdirectory a DOS name finds in it, opened.
    [[nodiscard]] HostAttempt ListingOnPath(int directoryFd, const SharedListing*& listing);
    [[nodiscard]] static HostAttempt OpenStepOfPath(int directoryFd, const SharedListing& listing,
                                                    const std::string& dosName, SharedFd& next);
    [[nodiscard]] HostAttempt OpenRoot(HostDrive& drive, LastStep lastStep, SharedFd& root);
    [[nodiscard]] HostAttempt ResolveName(TextView text, NameUse use, PathUse pathUse, ResolvedName& resolved);

    // The directories of the last path parsed that began with drive and root.
    struct ParsedDirectory {
        bool ParsedValid = false;
        std::string ParsedText;
        DosPath ParsedPath;
    };

    [[nodiscard]] HostAttempt ChangeDirectoryAttempt(TextView path);
    [[nodiscard]] HostAttempt FindFirstAttempt(SearchRecord& record, TextView pattern, uint8_t attributeMask,
                                               SearchUse use);
    [[nodiscard]] HostAttempt FindNextAttempt(SearchRecord& record);
    [[nodiscard]] HostAttempt ReopenSearch(HostSearch& search);
    [[nodiscard]] HostAttempt DeliverSearchStep(uint32_t searchId, HostSearch& search, uint32_t index,
                                                SearchRecord& record);
    [[nodiscard]] HostAttempt LookAtDotEntry(const HostSearch& search, uint32_t index, FoundEntry& found);
    // The dot entries a search's directory shows first: none in a root.
    [[nodiscard]] static uint32_t DotEntriesOf(const HostSearch& search) {
        return search.SearchDirectoryPath.PathComponents.empty() ? 0 : kDotEntries;
    }
    // Names the entry "." (0) or ".." (1), in a host directory or a
    // container alike; whether the search's pattern takes it.
    [[nodiscard]] static bool NameDotEntry(const HostSearch& search, uint32_t dot, FoundEntry& found);
    // In line in the search step: every entry of every search comes here.
    [[nodiscard]] [[gnu::always_inline]] inline HostAttempt LookAtEntry(const HostSearch& search, size_t entryIndex,
                                                                          FoundEntry& found);
    [[nodiscard]] HostAttempt LookAtEveryField(const HostSearch& search, size_t entryIndex, FoundEntry& found);
    void LookAtAttributesOnly(const HostSearch& search, const HostDirectoryEntry& entry, FoundEntry& found);
    [[nodiscard]] uint32_t StartSearch(HostSearch search);
    void LimitSearchesHoldingDirectories(uint32_t keptSearchId);

    [[nodiscard]] HostAttempt CreateFileAttempt(TextView name, uint8_t attributes, FileHandle& handle);
    [[nodiscard]] HostAttempt CreateNewFile(int directoryFd, const std::string& hostName, UniqueFd& fd);
    [[nodiscard]] HostAttempt EmptyExistingFile(const ResolvedName& resolved, UniqueFd& fd);
    [[nodiscard]] HostAttempt OpenFileAttempt(TextView name, FileAccess access, FileHandle& handle);
    [[nodiscard]] static size_t FillLengthFor(const OpenHostFile& file, uint64_t position, uint64_t wanted);
    [[nodiscard]] HostAttempt ReadAttempt(OpenHostFile& file, uint8_t* buffer, uint16_t count, uint16_t& read);
    [[nodiscard]] HostAttempt WriteAttempt(OpenHostFile& file, const uint8_t* buffer, uint16_t count,
                                           uint16_t& written);
    [[nodiscard]] HostAttempt SeekAttempt(OpenHostFile& file, SeekOrigin origin, int32_t offset, uint32_t& position);
    [[nodiscard]] HostAttempt GetAttributesAttempt(TextView name, uint16_t& attributes);
    [[nodiscard]] bool AnswersAttributesBeforeTheHost(TextView name, uint16_t attributes, HostAttempt& answer);
    [[nodiscard]] HostAttempt SetAttributesAttempt(TextView name, uint16_t attributes);
    [[nodiscard]] bool UndoesLastAttributeChange(const struct stat& status, uint8_t word,
                                                 std::optional<uint8_t> stored) const;
    [[nodiscard]] HostAttempt UndoLastAttributeChange(const HostAttributeTarget& target);
    [[nodiscard]] HostAttempt SetFileAttributes(const HostAttributeTarget& target, const struct stat& status,
                                                uint8_t word);

    // A regular file a name leads to, opened, when it is the file of an
    // identity.
    struct IdentifiedFile {
        UniqueFd IdentifiedFd;
        struct stat IdentifiedStatus {};
        std::string IdentifiedHostName;
    };
    [[nodiscard]] HostAttempt OpenIdentifiedFile(TextView name, const FileIdentity& identity, PathUse pathUse,
                                                 IdentifiedFile& file);
    [[nodiscard]] HostAttempt GetAttributesOfFileAttempt(TextView name, const FileIdentity& identity,
                                                         uint16_t& attributes);
    [[nodiscard]] HostAttempt SetAttributesOfFileAttempt(TextView name, const FileIdentity& identity,
                                                         uint16_t attributes);

    // The file held for a change (HoldFile), by a descriptor of its own,
    // locked against every other run where the file system keeps locks.
    struct HeldFile {
        UniqueFd HeldFd;
        dev_t HeldDevice = 0;
        ino_t HeldInode = 0;
        bool HeldLocked = false;
        [[nodiscard]] bool Holds(dev_t device, ino_t inode) const {
            return HeldFd.IsOpen() && HeldDevice == device && HeldInode == inode;
        }
    };
    [[nodiscard]] HostAttempt HoldFileAttempt(OpenHostFile& file);
    [[nodiscard]] HostAttempt DenyWritesToOtherRuns(FileHandle handle);
    [[nodiscard]] HostAttempt GetTimeStampAttempt(OpenHostFile& file, uint32_t& stamp);
    [[nodiscard]] HostAttempt SetTimeStampAttempt(OpenHostFile& file, uint32_t stamp);
    [[nodiscard]] HostAttempt ApplyPendingStamp(OpenHostFile& file);
    [[nodiscard]] HostAttempt DeleteFileAttempt(TextView name);
    [[nodiscard]] HostAttempt RenameFileAttempt(TextView oldName, TextView newName);

    // A container opened last, so that a walk opens each one once.
    struct KeptContainer {
        // (device, inode) of a host file, (container key, node) of a member.
        std::pair<uint64_t, uint64_t> KeptKey;
        // A member's container, held so that its key stays its own.
        SharedContainer KeptParent;
        // A host file's length and change time, so that a file replaced
        // since is looked at again.
        int64_t KeptLength = 0;
        timespec KeptChanged{};
        SharedContainer KeptOpened;
        uint64_t KeptLastUse = 0;
    };
    // A container pushed out of the few kept, known while something else
    // holds it.
    struct LetGoContainer {
        std::pair<uint64_t, uint64_t> LetGoKey;
        std::weak_ptr<Container> LetGoParent;
        int64_t LetGoLength = 0;
        timespec LetGoChanged{};
        std::weak_ptr<Container> LetGoOpened;
    };
    // The work budget of a container file, for the run.
    struct KeptBudget {
        int64_t KeptBudgetLength = 0;
        timespec KeptBudgetChanged{};
        SharedWorkBudget KeptBudgetOf;
    };
    // What each member of a container holds, by node, while it lives.
    struct MemberMarks {
        std::weak_ptr<Container> MarksOwner;
        std::vector<ContainerMark> Marks;
    };

    // ---- containers (HostDosContainers.cpp)
    [[nodiscard]] bool MayMeetContainers(uint8_t driveIndex) const;
    // Where a directory path leads when it goes into a container; success
    // with no container when it stays in host directories.
    [[nodiscard]] HostAttempt LocateContainerPlace(const DosPath& path, ContainerPlace& place);
    [[nodiscard]] HostAttempt FollowIntoContainer(const DosPath& path, ContainerPlace& place);
    // A directory path's host directory, or its place in a container; a
    // host directory is looked for first, as the usual case.
    [[nodiscard]] HostAttempt OpenDirectoryOrPlace(const DosPath& path, SharedFd& directory, ContainerPlace& place,
                                                   LastStep lastStep);
    // Access denied for a name inside a container, which nothing may change.
    [[nodiscard]] HostAttempt RefusedInContainer(TextView name);
    [[nodiscard]] bool PlaceOfMember(const ContainerPlace& containerPlace, const std::string& memberName,
                                     uint8_t driveIndex, HostFilePlace& place) const;
    [[nodiscard]] HostAttempt DescendInContainer(const DosPath& path, size_t firstComponent, ContainerPlace& place);
    // The container a host file or a container's member holds, kept for the
    // next lookups; null when it holds none.
    [[nodiscard]] SharedContainer ContainerOfHostFile(int directoryFd, const HostDirectoryEntry& entry);
    // The same, with the host error of a file that could not be opened.
    [[nodiscard]] SharedContainer ContainerOfHostFile(int directoryFd, const HostDirectoryEntry& entry,
                                                      int& hostError);
    [[nodiscard]] SharedContainer ContainerOfMember(const ContainerPlace& place, ContainerNodeIndex node);
    [[nodiscard]] SharedWorkBudget WorkBudgetOfHostFile(std::pair<uint64_t, uint64_t> key, const struct stat& status,
                                                        uint64_t length);
    [[nodiscard]] ContainerOpening OpeningForMemberOf(const ContainerPlace& place, ContainerNodeIndex node);
    [[nodiscard]] bool IsShownAsDirectory(const ContainerPlace& place, ContainerNodeIndex node);
    [[nodiscard]] ContainerMark LookInsideMember(const ContainerPlace& place, ContainerNodeIndex node);
    void NoteContainerRootSearched(const DosPath& path, const ContainerPlace& place);
    [[nodiscard]] bool IsHostFileShownAsDirectory(const HostSearch& search, size_t entryIndex);
    // The same for a name looked up, which every call then takes for a
    // directory.
    [[nodiscard]] bool IsHostFileShownAsDirectory(int directoryFd, const HostDirectoryEntry& entry);
    [[nodiscard]] HostAttempt LookAtContainerEntry(const HostSearch& search, uint32_t position, FoundEntry& found);
    [[nodiscard]] HostAttempt OpenContainerFile(const ContainerPlace& place, const std::string& finalName,
                                                FileAccess access, uint8_t driveIndex, FileHandle& handle);
    [[nodiscard]] HostAttempt ReadContainerFile(OpenHostFile& file, uint8_t* buffer, uint16_t count, uint16_t& read);
    [[nodiscard]] HostAttempt ContainerNameAttributes(const ContainerPlace& place, const std::string& finalName,
                                                      uint16_t& attributes);
    [[nodiscard]] HostAttempt SetContainerNameAttributes(const ContainerPlace& place, const std::string& finalName,
                                                         uint16_t attributes);
    // True when the name's directory lies in a container: `place` is where,
    // `finalName` the name's last part, and `attempt` says whether the
    // directory is there.  False for a host directory, which the host
    // lookup then follows as always.
    [[nodiscard]] bool InContainer(TextView name, ContainerPlace& place, std::string& finalName, HostAttempt& attempt);
    // A container's part of the keys of its members: its address, its own
    // while the container lives (KeptContainer.KeptParent holds it).
    [[nodiscard]] uint64_t ContainerKeyOf(const Container* container) const;
    // The stamp of "." (0) or ".." (1) in the place's directory.
    [[nodiscard]] uint32_t DotStampOf(const ContainerPlace& place, uint32_t dot) const;
    // The label of an image drive, in its root, as the one entry a search
    // for the label gives; no more files anywhere else.
    [[nodiscard]] HostAttempt FindVolumeLabel(const HostSearch& search, const FcbName& pattern, SearchRecord& record);
    [[nodiscard]] SharedContainer OpenedContainerLike(const KeptContainer& probe);
    void KeepContainer(KeptContainer kept);
    void LetGo(const KeptContainer& kept);

    [[nodiscard]] OpenHostFile* FileOf(FileHandle handle);
    [[nodiscard]] bool FindFreeHandle(FileHandle& handle) const;
    [[nodiscard]] HostAttempt TakeOpenedFile(UniqueFd fd, const struct stat& status, FileAccess access,
                                             uint8_t driveIndex, FileHandle& handle);
    [[nodiscard]] HostAttempt TakeFileOpenedForReading(UniqueFd fd, uint64_t length, uint8_t driveIndex,
                                                       FileHandle& handle);
    [[nodiscard]] HostAttempt PlaceInFreeHandle(UniqueFd fd, FileAccess access, uint8_t driveIndex, FileHandle& handle,
                                                OpenHostFile*& file);
    // A free handle, cleared and given the access and drive of the file
    // opened: every handle, a host file's or a container's, comes from here.
    [[nodiscard]] HostAttempt TakeFreeHandle(FileAccess access, uint8_t driveIndex, FileHandle& handle,
                                             OpenHostFile*& file);
    // False when the descriptor cannot say; the identity stays unknown then.
    [[nodiscard]] static bool KnowIdentity(OpenHostFile& file);
    void ClearHandle(OpenHostFile& file);
    // Before any change through DOS: the facts searches kept are read again,
    // and the entry found last is looked up again.  The files closed
    // through DOS whose host closing was put off are closed first: an NFS
    // client keeps a removed file that is still open under a hidden name in
    // its directory, and an SMB share may refuse to remove or rename it.
    void ForgetEntryFacts() {
        m_closesPutOff.CloseAll();
        m_lookAhead.StartNewGeneration();
        m_lastFound = LastFoundEntry{};
        m_lastLocated = LocatedPlace{};
    }
    // After a directory was renamed through DOS: its old path must not lead
    // to it any more, so no drive's opened path is taken again.
    void ForgetOpenedPaths();
    // ---- descriptors
    // Opens through `open`, which gives a descriptor, or none with errno
    // set; a process that may hold no more descriptors gives back those it
    // holds to save work later and opens once more.
    template <typename Open>
    [[nodiscard]] UniqueFd OpenGivingBackDescriptors(const Open& open);
    void GiveBackDescriptors();
    void DropContainersKeptOnlyHere();
    // Notes the name (a DOS path, or a directory and an entry of it) when
    // the host error is one of lack of descriptors; the listener is told
    // once the call is done.  The look at the error is in line, and the
    // name is made only then: every file a walk opens comes by.
    void NoteIfUnopened(int hostError, TextView dosName) {
        if (IsShortOfDescriptors(hostError)) NoteUnopened(dosName);
    }
    void NoteIfUnopened(int hostError, const DosPath& directory, std::string_view entryName = {}) {
        if (IsShortOfDescriptors(hostError)) NoteUnopened(directory, entryName);
    }
    void NoteUnopened(TextView dosName);
    void NoteUnopened(const DosPath& directory, std::string_view entryName);
    void NoteUnopened(std::string dosName);
    void TellUnopenedOnce() {
        if (!m_unopenedToTell.empty()) TellUnopened();
    }
    void TellUnopened();

    void PatchReadBuffers(dev_t device, ino_t inode, uint64_t start, const uint8_t* bytes, size_t count);
    void CutReadBuffers(dev_t device, ino_t inode, uint64_t length);
    void CloseAllFiles();

    std::array<HostDrive, kDriveCount> m_drives;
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
    HostDirectoryCache m_directories;
    PutOffCloses m_closesPutOff;
    std::array<OpenHostFile, kHandleCount> m_files;
    std::unordered_map<uint32_t, HostSearch> m_searches;
    uint32_t m_lastSearchId = 0;
    uint64_t m_searchClock = 0;
    std::map<std::pair<dev_t, ino_t>, RememberedStamp> m_rememberedStamps;
    AttributeChange m_lastAttributeChange;
    HeldFile m_heldFile;
    LastFoundEntry m_lastFound;
    ArchiveOpening m_archiveOpening = ArchiveOpening::LeftAsFiles;
    // The directory path located in a container last, and where it led: a
    // walk opens every member of a directory by its whole path, and the
    // container stays what it was (a change through DOS forgets it).
    struct LocatedPlace {
        bool LocatedValid = false;
        DosPath LocatedPath;
        ContainerPlace LocatedWhere;
    };
    LocatedPlace m_lastLocated;
    std::vector<KeptContainer> m_keptContainers;
    std::vector<LetGoContainer> m_letGoContainers;
    SharedTemporarySpace m_temporarySpace = std::make_shared<TemporarySpace>();
    uint64_t m_containerClock = 0;
    std::unordered_map<const Container*, MemberMarks> m_memberMarks;
    std::map<std::pair<uint64_t, uint64_t>, KeptBudget> m_hostFileBudgets;
    std::map<std::pair<uint64_t, uint64_t>, SharedWorkBudget> m_driveMemberBudgets;
    // The containers whose root a search listed and no walk has asked
    // about yet, by the directory's path.
    std::map<std::pair<uint8_t, std::vector<std::string>>, SharedContainer> m_searchedContainerRoots;
    // What a giving back of descriptors must leave to the call under way.
    const HostSearch* m_searchInStep = nullptr;
    bool m_lastFoundInUse = false;
    UnopenedListener m_unopenedListener;
    std::vector<std::string> m_unopenedToTell;
    std::set<std::string> m_unopenedTold;
    // Last, so that its helpers have stopped before anything they use goes.
    HostLookAhead m_lookAhead{m_directories};
};

template <typename Open>
UniqueFd HostDos::OpenGivingBackDescriptors(const Open& open) {
    UniqueFd fd = open();
    if (fd.IsOpen() || !IsShortOfDescriptors(errno)) return fd;
    GiveBackDescriptors();
    return open();
}
