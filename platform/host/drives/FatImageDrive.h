#pragma once
// FAT disk images as DOS disks that DOS changes: a diskette image or a FAT
// partition of a hard disk image, mapped as a drive or met in a host
// directory's tree.  Every change goes through the image's volume
// (containers/FatVolume.h) in the order that a stop at any moment leaves
// the disk sound, and the image's tree is brought up to it at once, so
// that searches and open files see the disk as it now is.  A file's
// identity is its slot in its directory and its first cluster, with the
// image file's device and inode.

#include <memory>
#include <string>

#include "platform/host/containers/FatImageChanges.h"
#include "platform/host/drives/ContainerDrive.h"

// A FAT image mapped as a drive.
class FatImageDrive final : public MappedImageDrive {
public:
    using MappedImageDrive::MappedImageDrive;
};

// A directory of a FAT image that DOS may change, and what its faults are.
struct FatImagePlace {
    SharedContainer PlaceImage;
    FatImageChanges* PlaceChanges = nullptr;
    ContainerNodeIndex PlaceDirectory = kContainerRoot;
    bool PlaceFaultsAreDisks = true;
    uint8_t PlaceDriveIndex = 0;
    // False on a drive mapped read-only: every change is a write-protected
    // disk's.
    bool PlaceChangeable = true;
};

// The image opened to be written: a write-protected disk (EROFS) when it
// cannot be, a sharing violation while another run writes it.
[[nodiscard]] HostAttempt MakeFatImageWritable(FatImageChanges& changes);
[[nodiscard]] FileIdentity FatImageIdentityOf(FatImageChanges& changes, const ContainerTree& tree,
                                              ContainerNodeIndex node);
[[nodiscard]] FileIdentity FatImageIdentityOfCluster(FatImageChanges& changes, ContainerNodeIndex node,
                                                     uint64_t firstCluster);
// A file of the place, opened; to write only when the image can be written.
[[nodiscard]] HostAttempt OpenFatImageFile(const FatImagePlace& place, ContainerNodeIndex node, FileAccess access,
                                           std::unique_ptr<DriveFile>& file);
// A new file, or one emptied, as DOS creates it: archive besides the
// attributes given, stamped with the time of day.
[[nodiscard]] HostAttempt CreateFatImageFile(const FatImagePlace& place, const std::string& dosName, uint8_t attributes,
                                             std::unique_ptr<DriveFile>& file);
[[nodiscard]] HostAttempt DeleteFatImageFile(const FatImagePlace& place, ContainerNodeIndex node);
// Within the directory only.
[[nodiscard]] HostAttempt RenameFatImageFile(const FatImagePlace& place, ContainerNodeIndex node,
                                             const std::string& newDosName);
// The word it has already is no change, and needs no writing.
[[nodiscard]] HostAttempt SetFatImageAttributes(const FatImagePlace& place, ContainerNodeIndex node,
                                                uint16_t attributes);
