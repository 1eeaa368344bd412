#include "platform/host/drives/HostDirectoryShown.h"

#include <fnmatch.h>

#include <utility>

ShownEntriesOfDirectory::ShownEntriesOfDirectory(const HostDriveShownEntries& shown, std::string relativeDirectory,
                                                 DirectoryPlace place)
    : m_shown(shown.ShowsEveryEntry() ? nullptr : &shown), m_relativeDirectory(std::move(relativeDirectory)),
      m_place(place) {}

// A single file's drive shows that file in its root and nothing else, so
// that no directory beside it is entered.
bool ShownEntriesOfDirectory::IsShown(const HostDirectoryEntry& entry) const {
    if (m_shown == nullptr) return true;
    if (!m_shown->ShownOnlyEntry.empty() &&
        (m_place != DirectoryPlace::Root || entry.EntryHostName != m_shown->ShownOnlyEntry))
        return false;
    return m_shown->ShownExcluded.empty() ||
           !IsExcludedEntry(m_shown->ShownExcluded, m_relativeDirectory + entry.EntryHostName, entry.EntryHostName);
}

// A "*" of the path does not reach over a '/', as in the shell: "GAMES/*"
// is what GAMES holds, not what lies deeper.  A path that is the name
// alone (in the root, or where no pattern needs the path) is matched once.
bool IsExcludedEntry(const std::vector<std::string>& patterns, const std::string& relativePath,
                     const std::string& hostName) {
    bool pathIsName = relativePath.size() == hostName.size();
    for (const std::string& pattern : patterns)
        if (fnmatch(pattern.c_str(), hostName.c_str(), FNM_PATHNAME) == 0 ||
            (!pathIsName && fnmatch(pattern.c_str(), relativePath.c_str(), FNM_PATHNAME) == 0))
            return true;
    return false;
}

bool AnyPatternNamesAPath(const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns)
        if (pattern.find('/') != std::string::npos) return true;
    return false;
}
