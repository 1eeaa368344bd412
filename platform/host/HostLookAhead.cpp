#include "platform/host/HostLookAhead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/host/HostEntryFacts.h"

namespace {

// An entry's facts take about a microsecond and a half to look at, a
// listing some tens; a search that examines the files it finds takes
// longer per entry, so a few helpers keep well ahead of it.
constexpr unsigned kMostHelpers = 3;
// Work the searches have long left behind is dropped unfinished.
constexpr size_t kMostWaitingWork = 64;
// Listings are read ahead only this far beyond those the searches have
// taken: a walk takes them one by one, and a directory of thousands of
// subdirectories must not have them all read long before they are wanted.
constexpr size_t kMostListingsAhead = 32;

// The processors this process may run on, not merely those the machine has.
unsigned HelperCount() {
    unsigned processors = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) processors = static_cast<unsigned>(CPU_COUNT(&allowed));
    return processors <= 1 ? 0 : std::min(kMostHelpers, processors - 1);
}

}  // namespace

HostLookAhead::HostLookAhead(HostDirectoryCache& directories) : m_directories(directories) {}

HostLookAhead::~HostLookAhead() { StopForGood(); }

void HostLookAhead::StopForGood() {
    // Never started again: LookAheadOf finds no helpers from now on.
    m_helpersStarted = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping.store(true);
        m_work.clear();
    }
    m_wake.notify_all();
    for (std::thread& helper : m_helpers) helper.join();
    m_helpers.clear();
}

void HostLookAhead::StartNewGeneration() {
    uint64_t generation = m_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    m_directories.DropOfferedListings(generation);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_work.clear();
}

// The helpers take no signal: Ctrl-C, the terminal's signals and the
// program's holding back of SIGINT all concern the thread that runs DOS.
void HostLookAhead::StartHelpers() {
    m_helpersStarted = true;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (unsigned index = 0, count = HelperCount(); index < count; ++index) {
        try {
            m_helpers.emplace_back([this] { HelperLoop(); });
        } catch (const std::system_error&) {
            break;  // fewer helpers (or none) only means more looking by the search itself
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void HostLookAhead::LookAheadOf(const SharedListing& listing, const SharedFd& directory, const FcbName& pattern) {
    bool everyName = MatchesEveryName(pattern);
    if (everyName && !listing->StartLookingAhead(Generation())) return;
    if (!m_helpersStarted) StartHelpers();
    if (m_helpers.empty() || listing->Entries().empty()) return;
    auto workOf = [&](WorkKind kind) {
        auto work = std::make_shared<Work>();
        work->WorkIs = kind;
        work->WorkListing = listing;
        work->WorkDirectory = directory;
        work->WorkPattern = pattern;
        work->WorkGeneration = Generation();
        return work;
    };
    bool anySleeping = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t adding = everyName ? 2 : 1;
        if (m_work.size() + adding > kMostWaitingWork)
            m_work.erase(m_work.begin(), m_work.begin() + static_cast<ptrdiff_t>(m_work.size() + adding - kMostWaitingWork));
        // The facts last, so first: the search needs them now, the
        // subdirectories' listings only when it goes down into them.
        if (everyName) m_work.push_back(workOf(WorkKind::SubdirectoryListings));
        m_work.push_back(workOf(WorkKind::EntryFacts));
        m_workQueued.fetch_add(1, std::memory_order_release);
        anySleeping = m_sleepingHelpers > 0;
    }
    if (anySleeping) m_wake.notify_one();
}

bool HostLookAhead::IsStale(const Work& work) const { return Generation() != work.WorkGeneration; }

bool HostLookAhead::IsFinished(const Work& work) const {
    return IsStale(work) || work.WorkNextIndex.load(std::memory_order_relaxed) >= work.WorkListing->Entries().size();
}

// The newest work with entries left, finished work dropped on the way;
// subdirectories wait while enough listings read ahead wait for the
// searches, until a new search starts.  A helper that takes work wakes
// another for it, so that the search itself wakes one thread at most.
std::shared_ptr<HostLookAhead::Work> HostLookAhead::TakeWork() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_stopping.load()) return nullptr;
        while (!m_work.empty() && IsFinished(*m_work.back())) m_work.pop_back();
        bool farEnoughAhead = m_directories.OfferedListingsWaiting() >= kMostListingsAhead;
        for (auto work = m_work.rbegin(); work != m_work.rend(); ++work) {
            if (IsFinished(**work) || (farEnoughAhead && (*work)->WorkIs == WorkKind::SubdirectoryListings)) continue;
            if (m_sleepingHelpers > 0) m_wake.notify_one();
            return *work;
        }
        if (!WaitForWork(lock)) return nullptr;
    }
}

// False when the helpers are to stop.  Called with the work looked at
// and found done under the lock, so no work queued can be missed.
bool HostLookAhead::WaitForWork(std::unique_lock<std::mutex>& lock) {
    ++m_sleepingHelpers;
    m_wake.wait(lock);
    --m_sleepingHelpers;
    return !m_stopping.load();
}

void HostLookAhead::HelperLoop() {
    while (std::shared_ptr<Work> work = TakeWork()) {
        if (work->WorkIs == WorkKind::EntryFacts)
            LookAtEntries(*work);
        else
            ReadSubdirectories(*work);
    }
}

// Goes back for newer work as soon as there is some: it is the search's.
// The directory is looked at through a description of its own: one shared
// with the search would have the two threads take turns at its reference
// count in every call.
void HostLookAhead::LookAtEntries(Work& work) {
    const std::vector<HostDirectoryEntry>& entries = work.WorkListing->Entries();
    HostEntryFactsTable& facts = work.WorkListing->Facts();
    uint64_t queued = m_workQueued.load(std::memory_order_relaxed);
    UniqueFd directory(openat(work.WorkDirectory->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsOpen()) return;
    while (!m_stopping.load(std::memory_order_relaxed) && !IsStale(work) &&
           m_workQueued.load(std::memory_order_relaxed) == queued) {
        size_t index = work.WorkNextIndex.fetch_add(1, std::memory_order_relaxed);
        if (index >= entries.size()) return;
        const HostDirectoryEntry& entry = entries[index];
        if (!FcbMatches(work.WorkPattern, entry.EntryFcbName) || !facts.ClaimIfUnknown(index, work.WorkGeneration))
            continue;
        facts.EndClaim(index, work.WorkGeneration,
                       LookAtHostEntry(directory.Get(), entry.EntryHostName, AttributeReading::Directly));
    }
}

void HostLookAhead::ReadSubdirectories(Work& work) {
    const std::vector<HostDirectoryEntry>& entries = work.WorkListing->Entries();
    uint64_t queued = m_workQueued.load(std::memory_order_relaxed);
    while (!m_stopping.load(std::memory_order_relaxed) && !IsStale(work) &&
           m_workQueued.load(std::memory_order_relaxed) == queued &&
           m_directories.OfferedListingsWaiting() < kMostListingsAhead) {
        size_t index = work.WorkNextIndex.fetch_add(1, std::memory_order_relaxed);
        if (index >= entries.size()) return;
        if (entries[index].EntryKind == HostEntryKind::Directory) ReadSubdirectory(work, entries[index]);
    }
}

// Opened as a search would open it, without following a link; the listing
// is offered with the directory's times as they were before the reading.
void HostLookAhead::ReadSubdirectory(const Work& work, const HostDirectoryEntry& entry) {
    UniqueFd directory(
        openat(work.WorkDirectory->Get(), entry.EntryHostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.IsOpen()) return;
    struct stat status {};
    if (fstat(directory.Get(), &status) != 0) return;
    timespec readingStarted{};
    clock_gettime(CLOCK_REALTIME, &readingStarted);
    SharedListing listing;
    if (ReadHostDirectory(directory.Get(), listing) != 0) return;
    if (!m_directories.OfferListing(status, readingStarted, listing, work.WorkGeneration)) return;
    const std::vector<HostDirectoryEntry>& entries = listing->Entries();
    HostEntryFactsTable& facts = listing->Facts();
    for (size_t index = 0; index < entries.size(); ++index) {
        if (m_stopping.load(std::memory_order_relaxed) || IsStale(work)) return;
        if (!facts.ClaimIfUnknown(index, work.WorkGeneration)) continue;
        facts.EndClaim(index, work.WorkGeneration,
                       LookAtHostEntry(directory.Get(), entries[index].EntryHostName, AttributeReading::Directly));
    }
}
