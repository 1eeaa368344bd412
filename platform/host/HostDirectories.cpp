#include "platform/host/HostDirectories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/host/HostTimes.h"

namespace {

// DOS shows regular files and directories only; an entry of unknown type is
// looked at without following it.
bool KindOfEntry(int directoryFd, unsigned char type, const char* name, HostEntryKind& kind) {
    if (type == DT_UNKNOWN) {
        struct stat status {};
        if (fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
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

void PutOffCloses::PutOff(UniqueFd fd) {
    if (!fd.IsOpen()) return;
    if (m_count == kHeld) CloseAll();
    m_held[m_count++] = fd.Release();
}

bool PutOffCloses::CloseAll() {
    if (m_count == 0) return false;
    std::sort(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(m_count));
    for (size_t first = 0; first < m_count;) {
        size_t last = first;
        while (last + 1 < m_count && m_held[last + 1] == m_held[last] + 1) ++last;
        // A kernel without the call closes them one by one.
        if (close_range(static_cast<unsigned>(m_held[first]), static_cast<unsigned>(m_held[last]), 0) != 0)
            for (size_t index = first; index <= last; ++index) close(m_held[index]);
        first = last + 1;
    }
    m_count = 0;
    return true;
}

namespace {
// Cleared at the first file the host will not read so: from then on every
// file is opened without asking first.
std::atomic<bool> AccessTimesLeftAlone{true};
}  // namespace

// A scan reads every program file of a collection and should leave each
// file's stamps as it found them, its access time too: the host lets the
// owner of a file (and root) read it without touching that time, and each
// read then skips the kernel's look at the clock as well.  A file of
// another user refuses the asking (EPERM); it is opened again without it,
// and so is every file after it.
UniqueFd OpenHostEntryToRead(int directoryFd, const char* hostName, int extraFlags) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (AccessTimesLeftAlone.load(std::memory_order_relaxed)) {
        int fd = openat(directoryFd, hostName, kFlags | O_NOATIME | extraFlags);
        if (fd >= 0 || errno != EPERM) return UniqueFd(fd);
        AccessTimesLeftAlone.store(false, std::memory_order_relaxed);
    }
    return UniqueFd(openat(directoryFd, hostName, kFlags | extraFlags));
}

HostDirectoryListing::HostDirectoryListing(std::vector<HostDirectoryEntry> entries, ListingNames names)
    : m_entries(std::move(entries)) {
    if (names == ListingNames::Made) std::call_once(m_placesMade, [this] { MakePlacesByDosName(); });
}

void HostDirectoryListing::MakePlacesByDosName() const {
    size_t places = 4;
    while (places < 2 * m_entries.size()) places *= 2;
    m_placesByDosName.assign(places, 0);
    for (size_t index = 0; index < m_entries.size(); ++index) {
        const std::string& dosName = m_entries[index].EntryDosName;
        size_t place = HashOfDosName(dosName) & (places - 1);
        for (; m_placesByDosName[place] != 0; place = (place + 1) & (places - 1))
            if (m_entries[m_placesByDosName[place] - 1].EntryDosName == dosName) m_namesAlike = true;
        m_placesByDosName[place] = static_cast<uint32_t>(index + 1);
    }
}

// FNV-1a: DOS names are a dozen bytes at most.
size_t HostDirectoryListing::HashOfDosName(const std::string& dosName) {
    uint32_t hash = 2166136261u;
    for (char byte : dosName) hash = (hash ^ static_cast<uint8_t>(byte)) * 16777619u;
    return hash;
}

const HostDirectoryEntry* HostDirectoryListing::FindByDosName(const std::string& dosName) const {
    if (m_lookups.fetch_add(1, std::memory_order_relaxed) < kLookupsWithoutPlaces) {
        auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                  [&](const HostDirectoryEntry& entry) { return entry.EntryDosName == dosName; });
        return found == m_entries.end() ? nullptr : &*found;
    }
    std::call_once(m_placesMade, [this] { MakePlacesByDosName(); });
    size_t mask = m_placesByDosName.size() - 1;
    for (size_t place = HashOfDosName(dosName) & mask; m_placesByDosName[place] != 0; place = (place + 1) & mask) {
        const HostDirectoryEntry& entry = m_entries[m_placesByDosName[place] - 1];
        if (entry.EntryDosName == dosName) return &entry;
    }
    return nullptr;
}

const HostDirectoryEntry* HostDirectoryListing::FindByHostName(const std::string& hostName) const {
    auto found = std::find_if(m_entries.begin(), m_entries.end(),
                              [&](const HostDirectoryEntry& entry) { return entry.EntryHostName == hostName; });
    return found == m_entries.end() ? nullptr : &*found;
}

namespace {
std::atomic<HostListingOrder> ListingOrder{HostListingOrder::AsStored};
}  // namespace

void SetHostListingOrder(HostListingOrder order) { ListingOrder.store(order, std::memory_order_relaxed); }

namespace {

void AssignAliasesWhereNeeded(std::vector<HostDirectoryEntry>& entries) {
    std::vector<std::string> hostNames;
    hostNames.reserve(entries.size());
    for (const HostDirectoryEntry& entry : entries) hostNames.push_back(entry.EntryHostName);
    std::vector<std::string> dosNames = AssignDosNames(hostNames);
    for (size_t index = 0; index < entries.size(); ++index) {
        entries[index].EntryDosName = std::move(dosNames[index]);
        entries[index].EntryFcbName = FcbNameOf(entries[index].EntryDosName);
    }
}

SharedListing ListingOfEntries(std::vector<HostDirectoryEntry> entries, ListingNames names) {
    if (ListingOrder.load(std::memory_order_relaxed) == HostListingOrder::ByDosName)
        std::sort(entries.begin(), entries.end(), [](const HostDirectoryEntry& left, const HostDirectoryEntry& right) {
            return left.EntryDosName < right.EntryDosName;
        });
    return std::make_shared<const HostDirectoryListing>(std::move(entries), names);
}

}  // namespace

// The directory is read through the descriptor it is open as, from its
// start: every user of a directory's descriptor opens names relative to it
// and none reads it but this, on one thread, so its position is free to
// move.  Reading the listing in the kernel's own records, a buffer at a
// time, saves the opening of a description of its own that a directory
// stream would want, and the looks such a stream takes at it.
//
// The usual directory holds plain 8.3 names only, no two alike: they are
// its DOS names as they stand, taken on the way.  Any other gets its
// aliases from AssignDosNames.
int ReadHostDirectory(int directoryFd, SharedListing& listing) {
    if (lseek(directoryFd, 0, SEEK_SET) != 0) return errno;
    std::vector<HostDirectoryEntry> entries;
    bool allPlain = true;
    bool allAsStored = true;
    alignas(dirent64) char records[32768];
    for (;;) {
        ssize_t filled = getdents64(directoryFd, records, sizeof records);
        if (filled < 0) return errno;
        if (filled == 0) break;
        // An 8.3 name's record takes 32 bytes: room for the buffer's
        // entries at once instead of growing entry by entry, and at least
        // twice the room so far, so that a huge directory grows in a few
        // steps.
        size_t wanted = entries.size() + static_cast<size_t>(filled) / 32 + 1;
        if (wanted > entries.capacity()) entries.reserve(std::max(wanted, 2 * entries.capacity()));
        for (ssize_t offset = 0; offset < filled;) {
            const auto* record = reinterpret_cast<const dirent64*>(records + offset);
            offset += record->d_reclen;
            HostEntryKind kind{};
            if (IsDotOrDotDot(record->d_name) || !KindOfEntry(directoryFd, record->d_type, record->d_name, kind))
                continue;
            HostDirectoryEntry& entry = entries.emplace_back();
            entry.EntryHostName.assign(record->d_name);
            entry.EntryKind = kind;
            allPlain = allPlain && PlainDosNameInto(entry.EntryHostName, entry.EntryDosName, entry.EntryFcbName);
            allAsStored = allAsStored && allPlain && entry.EntryDosName == entry.EntryHostName;
        }
    }
    if (!allPlain) AssignAliasesWhereNeeded(entries);
    listing = ListingOfEntries(std::move(entries), allAsStored ? ListingNames::AsStored : ListingNames::Made);
    // Plain names alike (A.COM and a.com) take aliases after all.
    if (allPlain && listing->HasNamesAlike()) {
        std::vector<HostDirectoryEntry> again = listing->Entries();
        AssignAliasesWhereNeeded(again);
        listing = ListingOfEntries(std::move(again), ListingNames::Made);
    }
    return 0;
}

int HostDirectoryCache::ListingOf(int directoryFd, SharedListing& listing) {
    const SharedListing* cached = nullptr;
    int error = ListingOf(directoryFd, cached);
    if (error == 0) listing = *cached;
    return error;
}

namespace {

bool IsTrustedReading(const struct stat& status, const timespec& readingStarted) {
    return SettledBefore(status.st_mtim, readingStarted) && SettledBefore(status.st_ctim, readingStarted);
}

}  // namespace

int HostDirectoryCache::ListingOf(int directoryFd, const SharedListing*& listing) {
    struct stat status {};
    if (fstat(directoryFd, &status) != 0) return errno;
    DirectoryKey key{status.st_dev, status.st_ino};
    CachedListing* cached = Find(key);
    if (cached != nullptr && cached->CachedTrusted && SameTime(cached->CachedModified, status.st_mtim) &&
        SameTime(cached->CachedChanged, status.st_ctim)) {
        cached->CachedLastUse = ++m_useClock;
        listing = &cached->CachedEntries;
        return 0;
    }
    SharedListing read;
    bool trusted = true;
    if (!TakeOffered(key, status, read)) {
        timespec readingStarted{};
        clock_gettime(CLOCK_REALTIME, &readingStarted);
        if (int error = ReadHostDirectory(directoryFd, read); error != 0) return error;
        trusted = IsTrustedReading(status, readingStarted);
    }
    Keep(key, status, std::move(read), trusted);
    listing = &m_cached[key].CachedEntries;
    return 0;
}

HostDirectoryCache::CachedListing* HostDirectoryCache::Find(const DirectoryKey& key) {
    for (const auto& [recentKey, recent] : m_recent)
        if (recent != nullptr && recentKey == key) return recent;
    auto found = m_cached.find(key);
    if (found == m_cached.end()) return nullptr;
    m_recent[m_nextRecent] = {key, &found->second};
    m_nextRecent = (m_nextRecent + 1) % kRecentLookups;
    return &found->second;
}

void HostDirectoryCache::Keep(const DirectoryKey& key, const struct stat& status, SharedListing listing, bool trusted) {
    m_cached[key] = CachedListing{std::move(listing), status.st_mtim, status.st_ctim, trusted, ++m_useClock};
    // The listing just kept is the one used last, so it stays.
    if (m_cached.size() > kCachedDirectories) DropLeastRecentlyUsed();
}

void HostDirectoryCache::Forget(int directoryFd) {
    struct stat status {};
    if (fstat(directoryFd, &status) != 0) return;
    DirectoryKey key{status.st_dev, status.st_ino};
    ForgetRecentLookups();
    m_cached.erase(key);
    std::lock_guard<std::mutex> lock(m_offeredMutex);
    m_offered.erase(key);
}

bool HostDirectoryCache::OfferListing(const struct stat& status, const timespec& readingStarted, SharedListing listing,
                                      uint64_t generation) {
    if (!IsTrustedReading(status, readingStarted)) return false;
    std::lock_guard<std::mutex> lock(m_offeredMutex);
    if (generation != m_offeredGeneration) return false;
    if (m_offered.size() >= kOfferedDirectories) {
        auto oldest = std::min_element(m_offered.begin(), m_offered.end(), [](const auto& left, const auto& right) {
            return left.second.OfferedOrder < right.second.OfferedOrder;
        });
        m_offered.erase(oldest);
    }
    m_offered[DirectoryKey{status.st_dev, status.st_ino}] =
        OfferedListing{std::move(listing), status.st_mtim, status.st_ctim, ++m_offerClock, m_newLookups};
    return true;
}

void HostDirectoryCache::DropOfferedListings(uint64_t generation) {
    std::lock_guard<std::mutex> lock(m_offeredMutex);
    m_offered.clear();
    m_offeredGeneration = generation;
}

size_t HostDirectoryCache::OfferedListingsWaiting() {
    std::lock_guard<std::mutex> lock(m_offeredMutex);
    return m_offered.size();
}

// Offers of directories the searches went past (or read themselves
// meanwhile) go after a while, so that they do not hold up reading ahead.
bool HostDirectoryCache::TakeOffered(const DirectoryKey& key, const struct stat& status, SharedListing& listing) {
    std::lock_guard<std::mutex> lock(m_offeredMutex);
    ++m_newLookups;
    std::erase_if(m_offered, [&](const auto& offer) { return offer.second.OfferedAtLookup + kOfferPatience < m_newLookups; });
    auto offered = m_offered.find(key);
    if (offered == m_offered.end()) return false;
    bool unchanged = SameTime(offered->second.OfferedModified, status.st_mtim) &&
                     SameTime(offered->second.OfferedChanged, status.st_ctim);
    if (unchanged) listing = std::move(offered->second.OfferedEntries);
    m_offered.erase(offered);
    return unchanged;
}

void HostDirectoryCache::DropLeastRecentlyUsed() {
    auto oldest = std::min_element(m_cached.begin(), m_cached.end(), [](const auto& left, const auto& right) {
        return left.second.CachedLastUse < right.second.CachedLastUse;
    });
    if (oldest == m_cached.end()) return;
    ForgetRecentLookups();
    m_cached.erase(oldest);
}
