#pragma once
// What a FAT image container lets the drive of its disk change.  Every
// change goes through the image's one volume (FatVolume.h), and the
// container's tree is brought up to the disk at once, so that searches and
// the files open in it see the disk as it now is.
//
// The image's file is opened for writing at the first change, through the
// descriptor it is read by, and locked against every other run for as long
// as the container lives; an image changed by another program since it was
// read is not written at all, as what this run knows of it is no longer
// what the disk holds.

#include <stdint.h>

#include <optional>

#include "platform/host/containers/ContainerTree.h"
#include "platform/host/containers/FatVolume.h"

class FatImageChanges {
public:
    // 0 once the image can be written, or why not: EWOULDBLOCK while another
    // run writes it, EUCLEAN for a disk that is not sound (a chain that
    // loops or ends too soon, a cluster in two chains), otherwise EROFS (a
    // file that cannot be opened for writing, or one changed since it was
    // read), as a write-protected disk.
    [[nodiscard]] virtual int MakeWritable() = 0;
    // Whether this run has opened the image for writing, and so holds its
    // lock: its own writes, and no other program's, have changed the file.
    [[nodiscard]] virtual bool IsOpenForWriting() const = 0;
    [[nodiscard]] virtual FatVolume& Volume() = 0;
    // The slot of a file or directory of the tree.
    [[nodiscard]] virtual FatSlotPlace SlotOf(ContainerNodeIndex node) const = 0;
    // A directory of the tree as the volume numbers directories.
    [[nodiscard]] virtual uint32_t VolumeDirectoryOf(ContainerNodeIndex directory) const = 0;
    // The image file's own device and inode.
    [[nodiscard]] virtual uint64_t ImageDevice() const = 0;
    [[nodiscard]] virtual uint64_t ImageInode() const = 0;

    // The tree brought up to a change of the disk.
    virtual void TakeChangedSlot(ContainerNodeIndex node, const FatDirectorySlot& slot) = 0;
    [[nodiscard]] virtual std::optional<ContainerNodeIndex> TakeNewSlot(ContainerNodeIndex directory,
                                                                        const FatSlotPlace& place,
                                                                        const FatDirectorySlot& slot) = 0;
    virtual void TakeDeletedSlot(ContainerNodeIndex node) = 0;
    [[nodiscard]] virtual bool TakeRenamedSlot(ContainerNodeIndex node, const FatDirectorySlot& slot) = 0;

protected:
    ~FatImageChanges() = default;
};
