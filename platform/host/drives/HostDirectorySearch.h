#pragma once
// A directory search on a host directory drive: the entries of one
// listing, in the host directory's own order, "." and ".." first below the
// root.  An entry's name and kind come with the listing; its attributes,
// time stamp and size cost host calls, which are made only for what the
// mask and the search's use need, or taken from what the look-ahead's
// helpers found.

#include <stdint.h>

#include <string>

#include "platform/host/drives/Drive.h"
#include "platform/host/drives/HostDirectoryShown.h"
#include "platform/host/drives/HostDirectoryState.h"
#include "platform/host/drives/OpenedContainers.h"

class HostDirectoryDrive;

class HostDirectorySearch final : public DriveSearch {
public:
    HostDirectorySearch(HostDirectoryDrive& drive, HostDirectoryState& state, OpenedContainers& containers,
                        DosPath directoryPath, SearchRequest request, SharedFd directory, SharedListing listing);

    [[nodiscard]] HostAttempt NextEntry(uint32_t searchId, uint64_t& position, FoundEntry& found) override;
    void StartLookingAhead() override;
    [[nodiscard]] bool HoldsDirectory() const override { return m_directory != nullptr; }
    [[nodiscard]] bool HasLetDirectoryGo() const override { return m_directory == nullptr; }
    void LetDirectoryGo() override {
        m_directory.reset();
        m_listing.reset();
    }
    [[nodiscard]] HostAttempt TakeDirectoryAgain() override;
    // The entries the drive does not show DOS are passed by.
    void ShowOnly(ShownEntriesOfDirectory shown) { m_shown = std::move(shown); }

private:
    enum class EntryShowing { Every, ByRule };
    template <EntryShowing showing>
    [[nodiscard]] HostAttempt NextShownEntry(uint32_t searchId, uint64_t& position, FoundEntry& found);
    [[nodiscard]] uint32_t DotEntries() const { return m_directoryPath.PathComponents.empty() ? 0 : kDotEntries; }
    [[nodiscard]] HostAttempt LookAtDotEntry(uint32_t index, FoundEntry& found);
    // In line in the search step: every entry of every search comes here.
    [[nodiscard]] [[gnu::always_inline]] inline HostAttempt LookAtEntry(size_t entryIndex, FoundEntry& found);
    [[nodiscard]] HostAttempt LookAtEveryField(size_t entryIndex, FoundEntry& found);
    void LookAtAttributesOnly(const HostDirectoryEntry& entry, FoundEntry& found);
    [[nodiscard]] bool IsShownAsDirectory(size_t entryIndex);
    void NoteLastFound(uint32_t searchId, size_t entryIndex);

    HostDirectoryDrive& m_drive;
    HostDirectoryState& m_state;
    OpenedContainers& m_containers;
    DosPath m_directoryPath;
    SearchRequest m_request;
    // Held only by the searches used last; the others open their
    // directory again when they go on.
    SharedFd m_directory;
    SharedListing m_listing;
    ShownEntriesOfDirectory m_shown;
};
