#pragma once
// How the command line maps a drive letter: to a host directory, or to a
// disk image, and what kind of drive DOS is to see.

#include <string>

#include "platform/host/containers/Container.h"

enum class HostDriveKind { Fixed, Floppy, Network };

// Whether DOS may change what a drive holds.  A drive mapped read-only
// answers every change as a write-protected disk does; so does a disk
// image that cannot be opened for writing.
enum class HostDriveAccess { ReadWrite, ReadOnly };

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
    HostDriveAccess HostDriveAccessOf = HostDriveAccess::ReadWrite;
};
