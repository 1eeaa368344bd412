#pragma once
// Which entries of one directory of a host directory drive a search shows
// DOS: the drive's rule (HostDriveShownEntries) applied where the directory
// stands below the drive's directory.

#include <string>

#include "platform/host/HostDirectories.h"
#include "platform/host/HostDriveMapping.h"

enum class DirectoryPlace { Root, BelowRoot };

class ShownEntriesOfDirectory {
public:
    // Every entry.
    ShownEntriesOfDirectory() = default;
    // `relativeDirectory`: the host names from the drive's directory down to
    // this one, '/' between them and after the last; empty for the root.
    ShownEntriesOfDirectory(const HostDriveShownEntries& shown, std::string relativeDirectory, DirectoryPlace place);

    [[nodiscard]] bool ShowsEveryEntry() const { return m_shown == nullptr; }
    [[nodiscard]] bool IsShown(const HostDirectoryEntry& entry) const;

private:
    const HostDriveShownEntries* m_shown = nullptr;
    std::string m_relativeDirectory;
    DirectoryPlace m_place = DirectoryPlace::Root;
};

// Whether an excluded pattern matches the entry's path below the drive's
// directory or its own name, as the shell would match them.
[[nodiscard]] bool IsExcludedEntry(const std::vector<std::string>& patterns, const std::string& relativePath,
                                   const std::string& hostName);

// Whether a pattern holds a '/'.  One without it matches a path below the
// root only as its last part, as a "*" does not reach over a '/'.
[[nodiscard]] bool AnyPatternNamesAPath(const std::vector<std::string>& patterns);
