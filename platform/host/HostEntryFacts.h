#pragma once
// What a directory search shows of an entry besides its name: the
// attribute byte, the DOS time stamp and the size.  Each costs the host a
// stat and an extended attribute read, and a walk lists every directory
// twice (once for its files, once for its subdirectories), so the facts are
// kept beside the listing they were read for and looked at ahead by
// helper threads (see HostLookAhead.h).
//
// Kept facts are given again only
//  - while the listing is kept, that is while the directory's times are
//    unchanged (see HostDirectories.h), and for a second at most: an entry
//    changed from outside without a change to its directory (which only a
//    stat of the entry would show) keeps its facts that long;
//  - within the generation they were read in: every change made through
//    DOS (write, truncation, attributes, time stamp, creation, deletion,
//    rename) starts a new one, so what DOS changed is always read afresh;
//  - when the entry had been unchanged for longer than the time stamp
//    granularity at the reading, as a listing is trusted only then: an
//    entry changed a moment ago may change again within the same tick.

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

struct HostEntryFacts {
    uint8_t FactsAttributes = 0;
    uint32_t FactsStamp = 0;  // DOS date word in the high half, time word in the low
    uint32_t FactsSize = 0;
};

// How an entry's extended attribute is read: through the per-inode memory
// of HostFileFacts (one thread only) or straight from the host.
enum class AttributeReading { ThroughRememberedBits, Directly };

// One look at an entry of a listing.
struct EntryLook {
    int LookHostError = 0;     // the stat's host error, 0 when it worked
    bool LookShown = false;    // a regular file or a directory is there
    bool LookSettled = false;  // unchanged for longer than the granularity
    int64_t LookStarted = 0;   // FactsClock when the look began
    HostEntryFacts LookFacts;
};

// The clock the facts age by: monotonic, and coarse, as it is read at every
// step of a search.
[[nodiscard]] int64_t FactsClock();

// Looks at the entry `hostName` of the directory open as `directoryFd`
// without following a link.
[[nodiscard]] EntryLook LookAtHostEntry(int directoryFd, const std::string& hostName, AttributeReading reading);

enum class FactsClaim { Kept, ClaimedForLooking };

// The facts of a listing's entries, by entry index.  Several threads use a
// table at once: an entry is claimed by the one that looks at it, and its
// facts are read only once the claim has ended with them kept.
class HostEntryFactsTable {
public:
    explicit HostEntryFactsTable(size_t entryCount);

    // The facts kept for the entry in this generation and looked at no
    // longer ago than their lifetime before `now` (a FactsClock reading),
    // or else the entry claimed for the caller to look at (EndClaim must
    // follow).  Waits while another thread is looking at it.
    [[nodiscard]] FactsClaim KeptOrClaimed(size_t index, uint64_t generation, int64_t now, HostEntryFacts& facts);
    // Claims an entry only when it has no facts of this generation and no
    // thread is looking at it.
    [[nodiscard]] bool ClaimIfUnknown(size_t index, uint64_t generation);
    // Ends a claim, keeping the look's facts when they may be given again.
    void EndClaim(size_t index, uint64_t generation, const EntryLook& look);

private:
    struct FactsSlot {
        // 0: unknown; otherwise the generation shifted up by one, with the
        // low bit set while a thread looks at the entry.
        std::atomic<uint64_t> SlotState{0};
        HostEntryFacts SlotFacts;
        int64_t SlotLookedAt = 0;
    };

    std::unique_ptr<FactsSlot[]> m_slots;
};
