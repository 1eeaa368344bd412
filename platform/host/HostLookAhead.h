#pragma once
// Helper threads that look ahead of the directory searches.  A walk lists
// a directory, looks at every entry's facts (attribute byte, time stamp,
// size: a stat and an extended attribute read each, see HostEntryFacts.h),
// then goes down into the subdirectories and does the same there.  While
// the search goes on, the helpers look at the entries it will come to, and
// read the listings of the subdirectories it will enter, with their
// entries' facts, for the listing cache to take (see HostDirectories.h).
//
// Nothing they find is given out except under the rules that hold for what
// the search itself would have kept: facts per generation, listings while
// their directory's times are unchanged.  The search looks at whatever no
// helper has reached, so the helpers only ever save time: with none (a
// machine of one processor) the search does all the looking itself.
//
// The generation counts the changes made through DOS: facts and listings
// gathered in an older one are not given again.

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host/HostDirectories.h"
#include "platform/host/HostNames.h"

class HostLookAhead {
public:
    // The helpers start with the first search; read-ahead listings are
    // offered to `directories`, which must outlive this.
    explicit HostLookAhead(HostDirectoryCache& directories);
    ~HostLookAhead();
    HostLookAhead(const HostLookAhead&) = delete;
    HostLookAhead& operator=(const HostLookAhead&) = delete;

    [[nodiscard]] uint64_t Generation() const { return m_generation.load(std::memory_order_relaxed); }
    // Before a change through DOS: nothing gathered until now is given again.
    void StartNewGeneration();

    // A search of the listing begins, through the directory open as
    // `directory`: the entries that match the pattern are looked at, and
    // for a pattern that matches every name, as a walk's does, the
    // subdirectories' listings are read as well.  Once per listing and
    // generation.
    void LookAheadOf(const SharedListing& listing, const SharedFd& directory, const FcbName& pattern);

    // For the rest of the run: the helpers are stopped and gone, and the
    // directories their work held are closed, once the process may open no
    // more descriptors: each helper looks through descriptors of its own,
    // which a search short of them needs more.
    void StopForGood();

private:
    enum class WorkKind { EntryFacts, SubdirectoryListings };
    struct Work {
        WorkKind WorkIs;
        SharedListing WorkListing;
        SharedFd WorkDirectory;
        FcbName WorkPattern;
        uint64_t WorkGeneration;
        // The entries are shared out among the helpers by taking the next
        // index in turn.
        std::atomic<size_t> WorkNextIndex{0};
    };

    void StartHelpers();
    [[nodiscard]] std::shared_ptr<Work> TakeWork();
    [[nodiscard]] bool WaitForWork(std::unique_lock<std::mutex>& lock);
    void HelperLoop();
    [[nodiscard]] bool IsStale(const Work& work) const;
    [[nodiscard]] bool IsFinished(const Work& work) const;
    void LookAtEntries(Work& work);
    void ReadSubdirectories(Work& work);
    void ReadSubdirectory(const Work& work, const HostDirectoryEntry& entry);

    HostDirectoryCache& m_directories;
    std::atomic<uint64_t> m_generation{1};
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // The newest last: the search started last is the one going on now.
    std::vector<std::shared_ptr<Work>> m_work;
    std::atomic<uint64_t> m_workQueued{0};
    unsigned m_sleepingHelpers = 0;
    std::vector<std::thread> m_helpers;
    bool m_helpersStarted = false;
};
