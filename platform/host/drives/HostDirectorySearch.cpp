#include "platform/host/drives/HostDirectorySearch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/host/HostFileFacts.h"
#include "platform/host/drives/HostDirectoryDrive.h"

namespace {

constexpr uint8_t kHiddenSystem = FileAttribute::Hidden | FileAttribute::System;

}  // namespace

HostDirectorySearch::HostDirectorySearch(HostDirectoryDrive& drive, HostDirectoryState& state,
                                         OpenedContainers& containers, DosPath directoryPath, SearchRequest request,
                                         SharedFd directory, SharedListing listing)
    : m_drive(drive), m_state(state), m_containers(containers), m_directoryPath(std::move(directoryPath)),
      m_request(std::move(request)), m_directory(std::move(directory)), m_listing(std::move(listing)) {}

// Only a search that reads every field has anything for the helpers to
// look at ahead of it: reading a walk's listings ahead on another
// processor saves less than the handing over costs.
void HostDirectorySearch::StartLookingAhead() {
    if (m_request.RequestUse == SearchUse::EveryField)
        m_state.LookAhead().LookAheadOf(m_listing, m_directory, m_request.RequestPattern);
}

// A search that gave up its directory to newer ones lists it again and goes
// on at the same index: an unchanged directory lists in the same order.  A
// directory gone meanwhile ends the search; one that cannot be opened for
// lack of descriptors ends it too, and is said.
HostAttempt HostDirectorySearch::TakeDirectoryAgain() {
    HostAttempt opened = m_drive.OpenDirectory(m_directoryPath, m_directory);
    if (Failed(opened.AttemptError)) {
        m_state.Room().NoteIfUnopened(opened.AttemptHostError, m_directoryPath);
        return m_drive.IsDiskFault(opened.AttemptHostError) ? opened : AttemptFailed(DosError::NoMoreFiles);
    }
    if (int error = m_state.Directories().ListingOf(m_directory->Get(), m_listing); error != 0) {
        m_directory.reset();
        return AttemptFailedWithHostError(error, DosError::NoMoreFiles);
    }
    return AttemptSucceeded();
}

// A directory is left out by a mask without the directory bit whatever
// else it carries.
HostAttempt HostDirectorySearch::LookAtEntry(size_t entryIndex, FoundEntry& found) {
    const HostDirectoryEntry& entry = m_listing->Entries()[entryIndex];
    if (!m_request.RequestTakesEveryName && !FcbMatches(m_request.RequestPattern, entry.EntryFcbName))
        return AttemptSucceeded();
    bool isDirectory = entry.EntryKind == HostEntryKind::Directory;
    bool archiveAsDirectory = !isDirectory && IsShownAsDirectory(entryIndex);
    if ((isDirectory || archiveAsDirectory) && (m_request.RequestMask & FileAttribute::Directory) == 0)
        return AttemptSucceeded();
    if (archiveAsDirectory) {
        // An archive shown as a directory: the attribute of a plain one,
        // and the file's own time stamp.
        if (m_request.RequestUse == SearchUse::EveryField) {
            HostAttempt looked = LookAtEveryField(entryIndex, found);
            if (Failed(looked.AttemptError) || !found.FoundPresent) return looked;
        }
        found.FoundPresent = true;
        found.FoundName = entry.EntryDosName;
        found.FoundAttributes = FileAttribute::Directory;
        found.FoundSize = 0;
        return AttemptSucceeded();
    }
    switch (m_request.RequestUse) {
    case SearchUse::EveryField: return LookAtEveryField(entryIndex, found);
    case SearchUse::Subdirectories:
        if (!isDirectory) return AttemptSucceeded();
        LookAtAttributesOnly(entry, found);
        break;
    case SearchUse::NamesOnly:
        // Only hidden and system can keep an entry out of a search.
        if ((m_request.RequestMask & kHiddenSystem) != kHiddenSystem) LookAtAttributesOnly(entry, found);
        else found.FoundAttributes = isDirectory ? FileAttribute::Directory : 0;
        break;
    }
    found.FoundPresent = true;
    found.FoundName = entry.EntryDosName;
    return AttemptSucceeded();
}

// Without --exclude or a single file to show, every entry is shown, and a
// step asks nothing more of an entry than it always did.
HostAttempt HostDirectorySearch::NextEntry(uint32_t searchId, uint64_t& position, FoundEntry& found) {
    if (m_shown.ShowsEveryEntry()) return NextShownEntry<EntryShowing::Every>(searchId, position, found);
    return NextShownEntry<EntryShowing::ByRule>(searchId, position, found);
}

template <HostDirectorySearch::EntryShowing showing>
HostAttempt HostDirectorySearch::NextShownEntry(uint32_t searchId, uint64_t& position, FoundEntry& found) {
    uint32_t dotEntries = DotEntries();
    const std::vector<HostDirectoryEntry>& entries = m_listing->Entries();
    uint64_t total = dotEntries + entries.size();
    // A search for subdirectories passes the files by unlooked at, unless
    // an archive may show as a directory.
    bool passFilesBy = m_request.RequestUse == SearchUse::Subdirectories && !m_containers.OpensArchives();
    for (; position < total; ++position) {
        if (passFilesBy && position >= dotEntries && entries[position - dotEntries].EntryKind == HostEntryKind::File)
            continue;
        if constexpr (showing == EntryShowing::ByRule)
            if (position >= dotEntries && !m_shown.IsShown(entries[position - dotEntries])) continue;
        found = FoundEntry{};
        HostAttempt looked = position < dotEntries ? LookAtDotEntry(static_cast<uint32_t>(position), found)
                                                   : LookAtEntry(static_cast<size_t>(position - dotEntries), found);
        if (Failed(looked.AttemptError)) return looked;
        if (!found.FoundPresent || !MaskAdmits(m_request.RequestMask, found.FoundAttributes)) continue;
        if (position >= dotEntries) NoteLastFound(searchId, static_cast<size_t>(position - dotEntries));
        return AttemptSucceeded();
    }
    return AttemptFailed(DosError::NoMoreFiles);
}

// A search gives entry after entry of one listing: what the entries share
// is taken again only when the search is another.
void HostDirectorySearch::NoteLastFound(uint32_t searchId, size_t entryIndex) {
    LastFoundEntry& last = m_state.LastFound();
    last.LastFoundIndex = entryIndex;
    if (last.LastFoundSearchId == searchId && last.LastFoundDirectory == m_directory &&
        last.LastFoundListing == m_listing)
        return;
    last.LastFoundSearchId = searchId;
    last.LastFoundDirectory = m_directory;
    last.LastFoundListing = m_listing;
    last.LastFoundDirectoryText = m_request.RequestDirectoryText;
    last.LastFoundDrive = &m_drive;
    last.LastFoundDepth = m_directoryPath.PathComponents.size();
}

HostAttempt HostDirectorySearch::LookAtDotEntry(uint32_t index, FoundEntry& found) {
    if (!NameDotEntry(m_request.RequestPattern, index, found)) return AttemptSucceeded();
    if (m_request.RequestUse != SearchUse::EveryField) {
        found.FoundPresent = true;
        found.FoundAttributes = FileAttribute::Directory;
        return AttemptSucceeded();
    }
    struct stat status {};
    // Not the root, so ".." is a directory of the same drive.
    int result = index == 0 ? fstat(m_directory->Get(), &status)
                            : fstatat(m_directory->Get(), "..", &status, AT_SYMLINK_NOFOLLOW);
    if (result != 0) return AttemptFailedWithHostError(errno, DosError::NoMoreFiles);
    found.FoundPresent = true;
    found.FoundAttributes = FileAttribute::Directory;
    found.FoundStamp = DosStampOf(status.st_mtim);
    return AttemptSucceeded();
}

// The attribute bits that a name's status has no part in: all of a
// directory's, a file's but read-only.  The stored bits are read without a
// stat, and a file system without extended attributes answers at once.
void HostDirectorySearch::LookAtAttributesOnly(const HostDirectoryEntry& entry, FoundEntry& found) {
    std::optional<uint8_t> stored = ReadStoredDosAttributeBits(m_directory->Get(), entry.EntryHostName);
    found.FoundAttributes = entry.EntryKind == HostEntryKind::Directory
                                ? DosAttributesOfDirectory(stored, entry.EntryHostName)
                                : DosAttributesOfFileButReadOnly(stored, entry.EntryHostName);
}

// The facts come from the listing's table when a helper (or an earlier
// search of the same listing) has them; otherwise this search looks, as it
// always did, and leaves the facts for the next one.
HostAttempt HostDirectorySearch::LookAtEveryField(size_t entryIndex, FoundEntry& found) {
    const HostDirectoryEntry& entry = m_listing->Entries()[entryIndex];
    HostEntryFactsTable& table = m_listing->Facts();
    uint64_t generation = m_state.LookAhead().Generation();
    HostEntryFacts facts;
    if (table.KeptOrClaimed(entryIndex, generation, FactsClock(), facts) == FactsClaim::ClaimedForLooking) {
        EntryLook look = LookAtHostEntry(m_directory->Get(), entry.EntryHostName, AttributeReading::ThroughRememberedBits);
        table.EndClaim(entryIndex, generation, look);
        if (look.LookHostError != 0) {
            // Gone since the listing was read: the search passes it by.
            if (m_drive.IsDiskFault(look.LookHostError))
                return AttemptFailedWithHostError(look.LookHostError, DosError::NoMoreFiles);
            return AttemptSucceeded();
        }
        if (!look.LookShown) return AttemptSucceeded();
        facts = look.LookFacts;
    }
    found.FoundPresent = true;
    found.FoundName = entry.EntryDosName;
    found.FoundAttributes = facts.FactsAttributes;
    found.FoundStamp = facts.FactsStamp;
    found.FoundSize = facts.FactsSize;
    return AttemptSucceeded();
}

// An archive or image shown as a directory; what each file holds is kept
// with the listing.  A file that could not be looked at for lack of
// descriptors shows as a file this time, is said, and is looked at again
// the next time.
bool HostDirectorySearch::IsShownAsDirectory(size_t entryIndex) {
    if (!m_containers.OpensArchives()) return false;
    const HostDirectoryEntry& entry = m_listing->Entries()[entryIndex];
    if (entry.EntryKind != HostEntryKind::File || HasProgramExtension(entry.EntryDosName)) return false;
    ContainerMark& mark = m_listing->ContainerMarkOf(entryIndex);
    if (mark != ContainerMark::NotLookedAt) return mark == ContainerMark::HoldsOne;
    int hostError = 0;
    bool holdsOne = m_containers.ContainerOfHostFile(m_directory->Get(), entry, hostError) != nullptr;
    if (IsShortOfDescriptors(hostError)) {
        m_state.Room().NoteIfUnopened(hostError, m_directoryPath, entry.EntryDosName);
        return false;
    }
    mark = holdsOne ? ContainerMark::HoldsOne : ContainerMark::HoldsNone;
    return holdsOne;
}
