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

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/HostEntryFacts.h"
#include "platform/host/HostNames.h"
#include "platform/host/UniqueFd.h"

// Descriptors of files that were only read, closed a few at a time: once
// nothing reads through such a descriptor its closing changes nothing
// anyone can see as long as no file is changed (the owner closes them all
// before any change), and the host closes a run of neighbouring
// descriptors in one call (a walk closes every file it examined, the one
// after the other under the next free number).
class PutOffCloses {
public:
    PutOffCloses() = default;
    PutOffCloses(const PutOffCloses&) = delete;
    PutOffCloses& operator=(const PutOffCloses&) = delete;
    ~PutOffCloses() { CloseAll(); }

    void PutOff(UniqueFd fd);
    // False when none was held.
    bool CloseAll();

private:
    static constexpr size_t kHeld = 32;
    std::array<int, kHeld> m_held{};
    size_t m_count = 0;
};

// Opens the regular file `hostName` of the directory open as `directoryFd`
// to read it: not following a link, not blocking on a FIFO, not taking a
// terminal, and closed on exec.  `extraFlags` adds to O_RDONLY.
[[nodiscard]] UniqueFd OpenHostEntryToRead(int directoryFd, const char* hostName, int extraFlags = 0);

enum class HostEntryKind : uint8_t { File, Directory };

// Whether a file holds an archive or a disk image, once it was looked at.
enum class ContainerMark : uint8_t { NotLookedAt, HoldsNone, HoldsOne };

struct HostDirectoryEntry {
    std::string EntryHostName;
    std::string EntryDosName;
    FcbName EntryFcbName;
    HostEntryKind EntryKind;
};

// Whether a listing's DOS names are its host names as they stand, which
// cannot be alike, as a directory holds each host name once; or names made
// from them, which may be.
enum class ListingNames : uint8_t { AsStored, Made };

class HostDirectoryListing {
public:
    HostDirectoryListing(std::vector<HostDirectoryEntry> entries, ListingNames names);

    [[nodiscard]] const std::vector<HostDirectoryEntry>& Entries() const { return m_entries; }
    [[nodiscard]] const HostDirectoryEntry* FindByDosName(const std::string& dosName) const;
    [[nodiscard]] const HostDirectoryEntry* FindByHostName(const std::string& hostName) const;
    // Whether two entries bear the same DOS name, which a listing of plain
    // names may before they are made unique.
    [[nodiscard]] bool HasNamesAlike() const { return m_namesAlike; }
    // What searches found of the entries, by entry index: a cache that
    // fills while the listing itself stays as it was read.
    // Made at the first use: a walk's searches read names only and never
    // need it.
    [[nodiscard]] HostEntryFactsTable& Facts() const {
        std::call_once(m_factsMade, [this] { m_facts = std::make_unique<HostEntryFactsTable>(m_entries.size()); });
        return *m_facts;
    }
    // True the first time it is asked in a generation (see
    // HostLookAhead.h): the listing's look ahead is started once.
    [[nodiscard]] bool StartLookingAhead(uint64_t generation) const {
        return m_lookedAheadIn.exchange(generation, std::memory_order_relaxed) != generation;
    }
    // What the entry's file was found to hold, by entry index: kept with
    // the listing, as the file is the same while its directory is.  For
    // the searching thread only.
    [[nodiscard]] ContainerMark& ContainerMarkOf(size_t index) const {
        if (m_containerMarks.empty()) m_containerMarks.assign(m_entries.size(), ContainerMark::NotLookedAt);
        return m_containerMarks[index];
    }

private:
    [[nodiscard]] static size_t HashOfDosName(const std::string& dosName);
    void MakePlacesByDosName() const;

    std::vector<HostDirectoryEntry> m_entries;
    // Open addressing over the DOS names: a place holds an entry's index
    // plus one, 0 when free; twice as many places as entries, at least.
    // Made at the first lookups past a few (a walk looks up one name a
    // directory, the subdirectory it goes into, for which a pass over the
    // names costs less than making the places), or at once for made names,
    // whose likeness it tells.
    static constexpr uint32_t kLookupsWithoutPlaces = 4;
    mutable std::atomic<uint32_t> m_lookups{0};
    mutable std::once_flag m_placesMade;
    mutable std::vector<uint32_t> m_placesByDosName;
    mutable bool m_namesAlike = false;
    mutable std::once_flag m_factsMade;
    mutable std::unique_ptr<HostEntryFactsTable> m_facts;
    mutable std::atomic<uint64_t> m_lookedAheadIn{0};
    mutable std::vector<ContainerMark> m_containerMarks;
};
using SharedListing = std::shared_ptr<const HostDirectoryListing>;

// The order in which searches give a directory's entries: the host
// directory's own, or sorted by DOS name, as an emulator that sorts the
// directories it mounts gives them.  Chosen once, before the first search.
enum class HostListingOrder { AsStored, ByDosName };
void SetHostListingOrder(HostListingOrder order);

// Reads the directory open as `directoryFd`; 0 or the host error number.
[[nodiscard]] int ReadHostDirectory(int directoryFd, SharedListing& listing);

class HostDirectoryCache {
public:
    // The listing of the directory open as `directoryFd`, read again when
    // the directory changed since; 0 or the host error number.
    [[nodiscard]] int ListingOf(int directoryFd, SharedListing& listing);
    // The same, pointing at the cache's own copy, which stays valid until
    // the cache is used again: following a path looks at a listing per
    // directory and keeps none of them.
    [[nodiscard]] int ListingOf(int directoryFd, const SharedListing*& listing);
    // After a change made through DOS, which the directory's times might
    // not show within their granularity.
    void Forget(int directoryFd);

    // Listings read ahead by helper threads are kept aside until a lookup
    // asks for their directory, and taken then under the same rule as a
    // kept listing: the directory's times unchanged since, and the listing
    // read long enough after the directory last changed.  An offer made in
    // an older generation than the last one dropped is refused, and one
    // that many lookups of other new directories have passed by is given
    // up.  These are safe on any thread; the rest of the cache is for one.
    [[nodiscard]] bool OfferListing(const struct stat& status, const timespec& readingStarted,
                                    SharedListing listing, uint64_t generation);
    void DropOfferedListings(uint64_t generation);
    [[nodiscard]] size_t OfferedListingsWaiting();

private:
    struct DirectoryKey {
        dev_t KeyDevice;
        ino_t KeyInode;
        auto operator<=>(const DirectoryKey&) const = default;
    };
    // Every directory of every path followed is looked up here.
    struct DirectoryKeyHash {
        size_t operator()(const DirectoryKey& key) const {
            return std::hash<uint64_t>{}(static_cast<uint64_t>(key.KeyInode) * 0x9E3779B97F4A7C15u ^
                                         static_cast<uint64_t>(key.KeyDevice));
        }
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
    struct OfferedListing {
        SharedListing OfferedEntries;
        timespec OfferedModified;
        timespec OfferedChanged;
        uint64_t OfferedOrder;
        uint64_t OfferedAtLookup;  // m_newLookups when it was offered
    };
    // Enough for a walk's path, sixteen deep, and the directories a program
    // goes back to; more only keeps memory that a walk never looks at again,
    // and new memory costs a page fault a page (a walk of 233 directories
    // kept them all: 970 page faults instead of 230).
    static constexpr size_t kCachedDirectories = 32;
    static constexpr size_t kOfferedDirectories = 128;
    static constexpr uint64_t kOfferPatience = 64;

    void DropLeastRecentlyUsed();
    [[nodiscard]] CachedListing* Find(const DirectoryKey& key);
    void ForgetRecentLookups() { m_recent.fill({DirectoryKey{}, nullptr}); }
    [[nodiscard]] bool TakeOffered(const DirectoryKey& key, const struct stat& status, SharedListing& listing);
    void Keep(const DirectoryKey& key, const struct stat& status, SharedListing listing, bool trusted);

    std::unordered_map<DirectoryKey, CachedListing, DirectoryKeyHash> m_cached;
    uint64_t m_useClock = 0;
    // The listings looked up last, tried before the map: a path followed
    // file after file asks for the same few directories in turn.  Cleared
    // whenever a listing leaves the map.
    static constexpr size_t kRecentLookups = 8;
    std::array<std::pair<DirectoryKey, CachedListing*>, kRecentLookups> m_recent{};
    size_t m_nextRecent = 0;

    std::mutex m_offeredMutex;
    std::map<DirectoryKey, OfferedListing> m_offered;
    uint64_t m_offeredGeneration = 1;
    uint64_t m_offerClock = 0;
    // Lookups of directories not kept in the cache, read or taken.
    uint64_t m_newLookups = 0;
};
