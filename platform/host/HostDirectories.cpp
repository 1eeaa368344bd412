#include "platform/host/HostDirectories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Coarser than the kernel's time stamp clock ticks, so that a change within
// the same tick as the reading cannot go unnoticed.
constexpr int64_t kStampGranularityNanoseconds = 50'000'000;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

int64_t NanosecondsOf(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

bool SameTime(const timespec& left, const timespec& right) {
    return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

// DOS shows regular files and directories only; an entry of unknown type is
// looked at without following it.
bool KindOfEntry(int directoryFd, const dirent& entry, HostEntryKind& kind) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat status {};
        if (fstatat(directoryFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISREG(status.st_mode)) type = DT_REG;
        if (S_ISDIR(status.st_mode)) type = DT_DIR;
    }
    if (type == DT_REG) kind = HostEntryKind::File;
    else if (type == DT_DIR) kind = HostEntryKind::Directory;
    else return false;
    return true;
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

}  // namespace

void UniqueFd::Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
}

HostDirectoryListing::HostDirectoryListing(std::vector<HostDirectoryEntry> entries) : m_entries(std::move(entries)) {
    m_indexByDosName.reserve(m_entries.size());
    for (size_t index = 0; index < m_entries.size(); ++index)
        m_indexByDosName.emplace(m_entries[index].EntryDosName, index);
}

const HostDirectoryEntry* HostDirectoryListing::FindByDosName(const std::string& dosName) const {
    auto found = m_indexByDosName.find(dosName);
    return found == m_indexByDosName.end() ? nullptr : &m_entries[found->second];
}

const HostDirectoryEntry* HostDirectoryListing::FindByHostName(const std::string& hostName) const {
    auto found = std::find_if(m_entries.begin(), m_entries.end(),
                              [&](const HostDirectoryEntry& entry) { return entry.EntryHostName == hostName; });
    return found == m_entries.end() ? nullptr : &*found;
}

int ReadHostDirectory(int directoryFd, SharedListing& listing) {
    int ownFd = openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ownFd < 0) return errno;
    DIR* directory = fdopendir(ownFd);
    if (directory == nullptr) {
        int error = errno;
        close(ownFd);
        return error;
    }
    std::vector<std::string> hostNames;
    std::vector<HostEntryKind> kinds;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(directory);
        if (entry == nullptr) break;
        HostEntryKind kind{};
        if (IsDotOrDotDot(entry->d_name) || !KindOfEntry(dirfd(directory), *entry, kind)) continue;
        hostNames.emplace_back(entry->d_name);
        kinds.push_back(kind);
    }
    int error = errno;
    closedir(directory);
    if (error != 0) return error;

    std::vector<std::string> dosNames = AssignDosNames(hostNames);
    std::vector<HostDirectoryEntry> entries;
    entries.reserve(hostNames.size());
    for (size_t index = 0; index < hostNames.size(); ++index)
        entries.push_back(HostDirectoryEntry{std::move(hostNames[index]), dosNames[index],
                                             FcbNameOf(dosNames[index]), kinds[index]});
    listing = std::make_shared<const HostDirectoryListing>(std::move(entries));
    return 0;
}

int HostDirectoryCache::ListingOf(int directoryFd, SharedListing& listing) {
    struct stat status {};
    if (fstat(directoryFd, &status) != 0) return errno;
    DirectoryKey key{status.st_dev, status.st_ino};
    auto cached = m_cached.find(key);
    if (cached != m_cached.end() && cached->second.CachedTrusted &&
        SameTime(cached->second.CachedModified, status.st_mtim) &&
        SameTime(cached->second.CachedChanged, status.st_ctim)) {
        cached->second.CachedLastUse = ++m_useClock;
        listing = cached->second.CachedEntries;
        return 0;
    }
    timespec readingStarted{};
    clock_gettime(CLOCK_REALTIME, &readingStarted);
    if (int error = ReadHostDirectory(directoryFd, listing); error != 0) return error;
    int64_t lastChange = std::max(NanosecondsOf(status.st_mtim), NanosecondsOf(status.st_ctim));
    bool trusted = lastChange + kStampGranularityNanoseconds < NanosecondsOf(readingStarted);
    m_cached[key] = CachedListing{listing, status.st_mtim, status.st_ctim, trusted, ++m_useClock};
    if (m_cached.size() > kCachedDirectories) DropLeastRecentlyUsed();
    return 0;
}

void HostDirectoryCache::Forget(int directoryFd) {
    struct stat status {};
    if (fstat(directoryFd, &status) == 0) m_cached.erase(DirectoryKey{status.st_dev, status.st_ino});
}

void HostDirectoryCache::DropLeastRecentlyUsed() {
    auto oldest = std::min_element(m_cached.begin(), m_cached.end(), [](const auto& left, const auto& right) {
        return left.second.CachedLastUse < right.second.CachedLastUse;
    });
    if (oldest != m_cached.end()) m_cached.erase(oldest);
}
