#pragma once
// A FAT disk image mapped as a drive: a diskette image, or a FAT partition
// of a hard disk image.  Read through the image's FAT volume
// (containers/FatVolume.h), whose tree of DOS entries the container drive
// follows; the drive is where a change DOS makes on the disk comes in, and
// it refuses every change as a read-only medium does.

#include "platform/host/drives/ContainerDrive.h"

class FatImageDrive final : public MappedImageDrive {
public:
    using MappedImageDrive::MappedImageDrive;
};
