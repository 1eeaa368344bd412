#pragma once
// How the command line maps a drive letter: to a host directory, or to a
// disk image, and what kind of drive DOS is to see.

#include <string>
#include <vector>

#include "platform/host/containers/Container.h"

// Private: a drive the host keeps for the run's own files (the bait tests
// and the report of a --scan run), which device control does not know, so
// that no walk of the drives ever meets it.
enum class HostDriveKind { Fixed, Floppy, Network, Private };

// Whether DOS may change what a drive holds.  A drive mapped read-only
// answers every change as a write-protected disk does; so does a disk
// image that cannot be opened for writing.
enum class HostDriveAccess { ReadWrite, ReadOnly };

// Which entries of a host directory drive's tree DOS is shown.  A single
// file given as the place to scan is its directory with that file alone in
// the root: DOS takes no file for the path to walk, and the file stays
// where it is, so that a removal changes the user's own file.  An entry
// whose path below the drive's directory ("GAMES/OLD", '/' between the
// host names) or whose own host name matches an excluded pattern (a shell
// glob) is not listed, so that the walk never enters or examines it.
// Names are still looked up as they stand: what DOS names itself (a bait
// file, the report) is there for it.
struct HostDriveShownEntries {
    std::string ShownOnlyEntry;               // host name; empty for every entry
    std::vector<std::string> ShownExcluded;  // shell globs
    [[nodiscard]] bool ShowsEveryEntry() const { return ShownOnlyEntry.empty() && ShownExcluded.empty(); }
};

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
    HostDriveShownEntries HostDriveShown{};
};
