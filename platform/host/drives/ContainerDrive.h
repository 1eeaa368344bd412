#pragma once
// A drive read through a container's tree of DOS entries: a disk image
// mapped as a drive, or the archives and images met in a host directory
// drive's tree (and those met inside them).  A FAT image that is a host
// file of its own (the drive's image, or one met in the tree) is changed
// as DOS changes a disk (FatImageDrive.h); nothing in any other container
// is ever changed: every change there is refused with access denied, in
// one place (ChangeRefusedIn), as DOS refuses a write to a read-only file.
//
// A container's directories are followed through its tree
// (containers/ContainerTree.h); a file inside that holds a container of
// its own is shown, and followed, as a directory of the same name.  What a
// container could not deliver the walk hears of when it leaves the
// container's root (ReadingGapOfDirectory).

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/HostDriveMapping.h"
#include "platform/host/containers/FatImageChanges.h"
#include "platform/host/drives/Drive.h"
#include "platform/host/drives/OpenedContainers.h"
#include "platform/host/drives/ZipMemberWrites.h"

// How a path reaches the container it leads into.
class ContainerEntrance {
public:
    // The container's root as `place`, and the index of the path's first
    // directory inside it; success with no container when the path meets
    // none.
    [[nodiscard]] virtual HostAttempt EnterContainer(const DosPath& path, ContainerPlace& place,
                                                     size_t& firstInside) = 0;
    // Changes made through DOS so far: a path located before one is
    // located again.
    [[nodiscard]] virtual uint64_t ChangesMade() const = 0;

protected:
    ~ContainerEntrance() = default;
};

class ContainerDrive : public Drive, public DescriptorHolder {
public:
    // `hostPath` is the drive's directory, or the image it is; `access`
    // whether its FAT images may be changed.
    ContainerDrive(ContainerEntrance& entrance, OpenedContainers& containers, DescriptorRoom& room, uint8_t driveIndex,
                   HostMedium medium, HostDriveAccess access, std::string hostPath);
    ~ContainerDrive() override { m_room.RemoveHolder(*this); }

    [[nodiscard]] HostMedium Medium() const override { return m_medium; }
    [[nodiscard]] bool IsReadOnly() const override { return m_access == HostDriveAccess::ReadOnly; }
    [[nodiscard]] HostAttempt RefusedChangeIn(const DosPath& directory) override;
    [[nodiscard]] HostAttempt OpenFile(const DosPath& directory, const std::string& name, FileAccess access,
                                       std::unique_ptr<DriveFile>& file) override;
    [[nodiscard]] HostAttempt CreateFile(const DosPath& directory, const std::string& name, uint8_t attributes,
                                         std::unique_ptr<DriveFile>& file) override;
    [[nodiscard]] HostAttempt DeleteFile(const DosPath& directory, const std::string& name) override;
    [[nodiscard]] HostAttempt RenameFile(const DosPath& oldDirectory, const std::string& oldName,
                                         const DosPath& newDirectory, const std::string& newName) override;
    [[nodiscard]] HostAttempt GetAttributesOfFile(const DosPath& directory, const std::string& name,
                                                  const FileIdentity& identity, uint16_t& attributes) override;
    [[nodiscard]] HostAttempt SetAttributesOfFile(const DosPath& directory, const std::string& name,
                                                  const FileIdentity& identity, uint16_t attributes) override;
    [[nodiscard]] HostAttempt TestDirectory(const DosPath& directory, LastStep lastStep) override;
    [[nodiscard]] HostAttempt StartSearch(const DosPath& directory, SearchRequest request,
                                          std::unique_ptr<DriveSearch>& search) override;
    [[nodiscard]] HostAttempt GetAttributes(const DosPath& directory, const std::string& name,
                                            uint16_t& attributes) override;
    [[nodiscard]] HostAttempt SetAttributes(const DosPath& directory, const std::string& name,
                                            uint16_t attributes) override;
    [[nodiscard]] int32_t FreeSpace() override;
    [[nodiscard]] bool PlaceOfFile(const DosPath& directory, const std::string& name, HostFilePlace& place) override;
    [[nodiscard]] ReadingGap ReadingGapOfDirectory(const DosPath& directory) override;
    // Whether the path leads into a container: `place` is where, and a
    // failure is the path's.
    [[nodiscard]] HostAttempt Locate(const DosPath& path, ContainerPlace& place);

    void GiveBackDescriptors() override { m_lastLocated = LocatedPlace{}; }

private:
    // The directory path located last, and where it led: a walk opens
    // every member of a directory by its whole path, and the container
    // stays what it was until a change through DOS.
    struct LocatedPlace {
        bool LocatedValid = false;
        uint64_t LocatedAtChange = 0;
        DosPath LocatedPath;
        ContainerPlace LocatedWhere;
    };

    [[nodiscard]] HostAttempt PlaceOf(const DosPath& directory, ContainerPlace& place);
    [[nodiscard]] HostAttempt Descend(const DosPath& path, size_t firstComponent, ContainerPlace& place);
    [[nodiscard]] HostAttempt MemberNamed(const ContainerPlace& place, const std::string& name,
                                          ContainerNodeIndex& node) const;
    [[nodiscard]] HostAttempt NameAttributes(const ContainerPlace& place, const std::string& name,
                                             uint16_t& attributes);
    // The FAT image whose own directory the place is, when the drive may
    // change it; null for every other place.
    [[nodiscard]] FatImageChanges* ChangeableImageOf(const ContainerPlace& place) const;
    [[nodiscard]] static FatImageChanges* FatImageOf(const ContainerPlace& place);
    // Whether the place is in a ZIP archive whose members may be written:
    // the archive's host path and its file's status when it was read.
    [[nodiscard]] bool WritableArchiveOf(const ContainerPlace& place, std::string& archivePath,
                                         struct stat& opened) const;
    [[nodiscard]] HostAttempt OpenArchiveMember(const ContainerPlace& place, ContainerNodeIndex node, FileAccess access,
                                                std::unique_ptr<DriveFile>& file);
    // Why a change in the place cannot be made; success where it can.
    [[nodiscard]] HostAttempt ChangeRefusedAt(const ContainerPlace& place) const;
    // The member a name names in a place, found.
    [[nodiscard]] HostAttempt LocateMember(const DosPath& directory, const std::string& name, ContainerPlace& place,
                                           ContainerNodeIndex& node);

    ContainerEntrance& m_entrance;
    OpenedContainers& m_containers;
    DescriptorRoom& m_room;
    uint8_t m_driveIndex;
    HostMedium m_medium;
    HostDriveAccess m_access;
    std::string m_hostPath;
    LocatedPlace m_lastLocated;
    // The containers whose root a search listed and no walk has asked
    // about yet, by the directory's path.
    std::map<std::vector<std::string>, SharedContainer> m_searchedContainerRoots;
    ZipMemberWrites m_archiveMembers;
};

// A disk image mapped as a drive: its root is the drive's root, and its
// read faults are the disk's.
class MappedImageDrive : private ContainerEntrance, public ContainerDrive {
public:
    MappedImageDrive(SharedContainer image, OpenedContainers& containers, DescriptorRoom& room, uint8_t driveIndex,
                     HostMedium medium, HostDriveAccess access, std::string hostPath)
        : ContainerDrive(*this, containers, room, driveIndex, medium, access, std::move(hostPath)),
          m_image(std::move(image)) {}

    [[nodiscard]] int32_t FreeSpace() override { return m_image->FreeSpace().FreeBytes(); }

private:
    [[nodiscard]] HostAttempt EnterContainer(const DosPath&, ContainerPlace& place, size_t& firstInside) override {
        place.PlaceContainer = m_image;
        place.PlaceDepth = 1;
        place.PlaceFaultsAreDisks = true;
        firstInside = 0;
        return AttemptSucceeded();
    }
    [[nodiscard]] uint64_t ChangesMade() const override { return 0; }

    SharedContainer m_image;
};

// The disk image a drive's path names, opened; null when the path names
// none (a directory, or a file that is no image the host can read).  A
// path ending in "@N" names partition N of a partitioned image.
[[nodiscard]] SharedContainer OpenDiskImageOfDrive(const std::string& path);

// The drive of a disk image: CD images here, FAT images as FatImageDrive.
[[nodiscard]] std::unique_ptr<Drive> MakeImageDrive(SharedContainer image, OpenedContainers& containers,
                                                    DescriptorRoom& room, uint8_t driveIndex, HostMedium medium,
                                                    HostDriveAccess access, std::string hostPath);
