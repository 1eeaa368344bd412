#pragma once
// Host directories as DOS sees them: the regular files and subdirectories
// of a directory, in the directory's own order, each with its DOS name.
// Symbolic links, devices, FIFOs and sockets are left out, so that no DOS
// name can lead to them.  Listings are kept while their directory is
// unchanged, because DOS looks names up far more often than directories
// change.

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/HostNames.h"

// A host file descriptor that is closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    [[nodiscard]] int Get() const { return m_fd; }
    [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }
    [[nodiscard]] int Release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

enum class HostEntryKind : uint8_t { File, Directory };

struct HostDirectoryEntry {
    std::string EntryHostName;
    std::string EntryDosName;
    FcbName EntryFcbName;
    HostEntryKind EntryKind;
};

class HostDirectoryListing {
public:
    explicit HostDirectoryListing(std::vector<HostDirectoryEntry> entries);

    [[nodiscard]] const std::vector<HostDirectoryEntry>& Entries() const { return m_entries; }
    [[nodiscard]] const HostDirectoryEntry* FindByDosName(const std::string& dosName) const;
    [[nodiscard]] const HostDirectoryEntry* FindByHostName(const std::string& hostName) const;

private:
    std::vector<HostDirectoryEntry> m_entries;
    std::unordered_map<std::string, size_t> m_indexByDosName;
};
using SharedListing = std::shared_ptr<const HostDirectoryListing>;

// Reads the directory open as `directoryFd`; 0 or the host error number.
[[nodiscard]] int ReadHostDirectory(int directoryFd, SharedListing& listing);

class HostDirectoryCache {
public:
    // The listing of the directory open as `directoryFd`, read again when
    // the directory changed since; 0 or the host error number.
    [[nodiscard]] int ListingOf(int directoryFd, SharedListing& listing);
    // After a change made through DOS, which the directory's times might
    // not show within their granularity.
    void Forget(int directoryFd);

private:
    struct DirectoryKey {
        dev_t KeyDevice;
        ino_t KeyInode;
        auto operator<=>(const DirectoryKey&) const = default;
    };
    struct CachedListing {
        SharedListing CachedEntries;
        timespec CachedModified;
        timespec CachedChanged;
        // A directory changed shortly before it was read may change again
        // with the same time stamp; such a listing is read again next time.
        bool CachedTrusted;
        uint64_t CachedLastUse;
    };
    static constexpr size_t kCachedDirectories = 256;

    void DropLeastRecentlyUsed();

    std::map<DirectoryKey, CachedListing> m_cached;
    uint64_t m_useClock = 0;
};
