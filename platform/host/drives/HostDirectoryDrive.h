#pragma once
// A host directory as a DOS drive.
//
// Names are shown and looked up as DOS does it (8.3, upper case, CP437; a
// host name that is no 8.3 name gets an alias), directory searches return
// entries in the host directory's own order with "." and ".." first, and
// attributes and time stamps are kept in the host's permissions, extended
// attributes and modification times.  Only regular files and directories
// reached through the drive's directory are ever opened: every path is
// followed one directory at a time without following symbolic links, and
// ".." never leaves the drive's root.
//
// When archives are opened, an archive or disk image met in the tree is
// shown as a directory of its members, read through the drive's container
// drive (ContainerDrive.h): DriveHolding is where a path crosses into one.

#include <stdint.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host/HostFileFacts.h"
#include "platform/host/drives/ContainerDrive.h"
#include "platform/host/drives/Drive.h"
#include "platform/host/drives/HostDirectoryShown.h"
#include "platform/host/drives/HostDirectoryState.h"
#include "platform/host/drives/OpenedContainers.h"

class HostDirectoryDrive final : public Drive, public DescriptorHolder, private ContainerEntrance {
public:
    // `root` is the drive's directory, open; `hostDirectory` its absolute path.
    HostDirectoryDrive(HostDirectoryState& state, OpenedContainers& containers, uint8_t driveIndex, HostMedium medium,
                       HostDriveAccess access, UniqueFd root, std::string hostDirectory);
    ~HostDirectoryDrive() override { m_state.Room().RemoveHolder(*this); }

    // The DOS names of the directories from the drive's root to the
    // process's working directory, when that lies inside the drive;
    // otherwise none, the root.
    [[nodiscard]] std::vector<std::string> WorkingDirectoryOnDrive(const std::string& mappedDirectory);

    // What of the tree searches show DOS; every entry unless set.
    void SetShownEntries(HostDriveShownEntries shown) { m_shown = std::move(shown); }

    [[nodiscard]] HostMedium Medium() const override { return m_medium; }
    [[nodiscard]] bool IsReadOnly() const override { return m_access == HostDriveAccess::ReadOnly; }
    // A drive mapped read-only refuses every change as a write-protected
    // disk does, before anything is looked at.
    [[nodiscard]] HostAttempt RefusedChangeIn(const DosPath&) override { return RefusalOfReadOnly(); }
    [[nodiscard]] Drive& DriveHolding(const DosPath& directory, LastStep lastStep, HostAttempt& attempt) override;
    [[nodiscard]] HostAttempt TestDirectory(const DosPath& directory, LastStep lastStep) override;
    [[nodiscard]] HostAttempt StartSearch(const DosPath& directory, SearchRequest request,
                                          std::unique_ptr<DriveSearch>& search) override;
    [[nodiscard]] HostAttempt OpenFile(const DosPath& directory, const std::string& name, FileAccess access,
                                       std::unique_ptr<DriveFile>& file) override;
    [[nodiscard]] bool OpenFoundLast(TextView dosName, std::unique_ptr<DriveFile>& file, HostAttempt& attempt) override;
    [[nodiscard]] HostAttempt CreateFile(const DosPath& directory, const std::string& name, uint8_t attributes,
                                         std::unique_ptr<DriveFile>& file) override;
    [[nodiscard]] HostAttempt DeleteFile(const DosPath& directory, const std::string& name) override;
    [[nodiscard]] HostAttempt RenameFile(const DosPath& oldDirectory, const std::string& oldName,
                                         const DosPath& newDirectory, const std::string& newName) override;
    [[nodiscard]] HostAttempt GetAttributes(const DosPath& directory, const std::string& name,
                                            uint16_t& attributes) override;
    [[nodiscard]] HostAttempt SetAttributes(const DosPath& directory, const std::string& name,
                                            uint16_t attributes) override;
    [[nodiscard]] HostAttempt GetAttributesOfFile(const DosPath& directory, const std::string& name,
                                                  const FileIdentity& identity, uint16_t& attributes) override;
    [[nodiscard]] HostAttempt SetAttributesOfFile(const DosPath& directory, const std::string& name,
                                                  const FileIdentity& identity, uint16_t attributes) override;
    [[nodiscard]] int32_t FreeSpace() override;
    [[nodiscard]] bool PlaceOfFile(const DosPath& directory, const std::string& name, HostFilePlace& place) override;
    [[nodiscard]] ReadingGap ReadingGapOfDirectory(const DosPath& directory) override {
        return m_containersInTree.ReadingGapOfDirectory(directory);
    }

    // The directory a search goes on in, opened again after it let it go.
    [[nodiscard]] HostAttempt OpenDirectory(const DosPath& path, SharedFd& directory,
                                            LastStep lastStep = LastStep::MayBeTaken,
                                            PathUse pathUse = PathUse::Reading);
    void GiveBackDescriptors() override { m_openedPath.clear(); }

private:
    // One directory of the path opened last on the drive: how it was
    // reached (its DOS name in its parent's listing) and the directory, open.
    struct OpenedStep {
        std::string StepDosName;
        SharedListing StepParentListing;
        SharedFd StepDirectory;
    };

    enum class NameUse { ExistingName, NewName };
    // What a file path names: its directory, opened, and the entry there,
    // if there is one.
    struct ResolvedName {
        SharedFd NameDirectory;
        std::string NameDosName;
        bool NameExists = false;
        HostDirectoryEntry NameEntry;
    };
    // A regular file a name leads to, opened, when it is the file of an
    // identity.
    struct IdentifiedFile {
        UniqueFd IdentifiedFd;
        struct stat IdentifiedStatus {};
        std::string IdentifiedHostName;
    };

    [[nodiscard]] HostAttempt EnterContainer(const DosPath& path, ContainerPlace& place, size_t& firstInside) override;
    [[nodiscard]] uint64_t ChangesMade() const override { return m_state.ChangesMade(); }

    [[nodiscard]] HostAttempt RefusalOfReadOnly() const;
    [[nodiscard]] HostAttempt SameAttributesOrRefused(const DosPath& directory, const std::string& name,
                                                      uint16_t attributes);
    [[nodiscard]] std::vector<OpenedStep>& OpenedPath();
    [[nodiscard]] HostAttempt OpenRoot(LastStep lastStep, SharedFd& root);
    [[nodiscard]] ShownEntriesOfDirectory ShownEntriesOf(const DosPath& directory);
    [[nodiscard]] HostAttempt FollowOpenedPath(const DosPath& path, SharedFd& directory, LastStep lastStep,
                                               PathUse pathUse);
    [[nodiscard]] HostAttempt FollowHoldingLeast(const DosPath& path, SharedFd& directory);
    // The steps every following of a path takes: the listing of a directory
    // on the way, and the subdirectory a DOS name finds in it, opened.
    [[nodiscard]] HostAttempt ListingOnPath(int directoryFd, const SharedListing*& listing);
    [[nodiscard]] static HostAttempt OpenStepOfPath(int directoryFd, const SharedListing& listing,
                                                    const std::string& dosName, SharedFd& next);
    [[nodiscard]] HostAttempt ResolveName(const DosPath& directory, const std::string& finalName, NameUse use,
                                          PathUse pathUse, ResolvedName& resolved);
    [[nodiscard]] const HostDirectoryEntry* LastFoundEntryNamed(const SharedFd& directory,
                                                                const std::string& dosName) const;
    [[nodiscard]] const HostDirectoryEntry* LastFoundEntryByPath(TextView name);
    [[nodiscard]] HostAttempt OpenEntry(int directoryFd, const std::string& hostName, FileAccess access,
                                        std::unique_ptr<DriveFile>& file);
    [[nodiscard]] HostAttempt CreateNewFile(int directoryFd, const std::string& hostName, UniqueFd& fd);
    [[nodiscard]] HostAttempt EmptyExistingFile(const ResolvedName& resolved, UniqueFd& fd);
    [[nodiscard]] HostAttempt SetFileAttributes(const HostAttributeTarget& target, const struct stat& status,
                                                uint8_t word);
    [[nodiscard]] bool UndoesLastAttributeChange(const struct stat& status, uint8_t word,
                                                 std::optional<uint8_t> stored) const;
    [[nodiscard]] HostAttempt UndoLastAttributeChange(const HostAttributeTarget& target);
    [[nodiscard]] HostAttempt OpenIdentifiedFile(const DosPath& directory, const std::string& name,
                                                 const FileIdentity& identity, PathUse pathUse, IdentifiedFile& file);

    HostDirectoryState& m_state;
    OpenedContainers& m_containers;
    uint8_t m_driveIndex;
    HostMedium m_medium;
    HostDriveAccess m_access;
    UniqueFd m_root;
    std::string m_hostDirectory;
    // The root first.  Files are opened by path, most often in the
    // directory of the last search, whose directories are then taken from
    // here instead of being opened again one by one.
    std::vector<OpenedStep> m_openedPath;
    uint64_t m_openedPathSince = 0;
    ContainerDrive m_containersInTree;
    HostDriveShownEntries m_shown;
};
