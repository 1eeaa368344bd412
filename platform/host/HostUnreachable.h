#pragma once
// What a scan could not reach as DOS paths: the files below the
// subdirectories the walk does not enter, because they lie deeper than a
// walk goes or their paths would be longer than a walk's path holds.  The
// engine tells of each such subdirectory; the host counts the files of its
// tree once, there, so that a walk that enters everything pays nothing.
// Counted where the subdirectory is a host directory; one inside a disk
// image or an archive is not counted.  No host name is left out for its
// form (each one a DOS name cannot hold gets an alias), and links,
// devices, FIFOs and sockets are no files a DOS drive shows.

#include <stdint.h>

#include <functional>
#include <string>

#include "platform/ScanEvents.h"
#include "platform/host/HostFindings.h"

// The regular files in the host directory `directory` and every directory
// below it, no link followed; 0 for a directory that cannot be read.
[[nodiscard]] uint64_t CountFilesInHostTree(const std::string& directory);

class HostUnreachable {
public:
    using PlaceFinder = std::function<bool(TextView dosName, HostFilePlace& place)>;

    explicit HostUnreachable(PlaceFinder placeOf) : m_placeOf(std::move(placeOf)) {}
    void FollowScanEvent(const ScanEvent& event);
    [[nodiscard]] uint64_t FileCount() const { return m_fileCount; }

private:
    PlaceFinder m_placeOf;
    uint64_t m_fileCount = 0;
};
