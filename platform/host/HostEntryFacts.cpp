#include "platform/host/HostEntryFacts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <thread>

#include "platform/host/HostFileFacts.h"
#include "platform/host/HostTimes.h"

namespace {

constexpr int64_t kFactsLifetimeNanoseconds = 1'000'000'000;
constexpr uint64_t kLargestDosSize = 0xFFFFFFFF;

constexpr uint64_t kLookingBit = 1;
constexpr uint64_t KeptState(uint64_t generation) { return generation << 1; }
constexpr uint64_t LookingState(uint64_t generation) { return generation << 1 | kLookingBit; }
constexpr uint64_t GenerationOf(uint64_t state) { return state >> 1; }

// Another thread's look takes a stat and an attribute read: a short spin
// covers it, and a thread that lost its processor meanwhile gets it back
// sooner when this one yields.
void PauseWhileAnotherLooks(unsigned& spins) {
    constexpr unsigned kSpinsBeforeYielding = 200;
    if (++spins < kSpinsBeforeYielding) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        return;
    }
    std::this_thread::yield();
}

}  // namespace

int64_t FactsClock() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return NanosecondsOf(now);
}

EntryLook LookAtHostEntry(int directoryFd, const std::string& hostName, AttributeReading reading) {
    EntryLook look;
    look.LookStarted = FactsClock();
    timespec readingStarted{};
    clock_gettime(CLOCK_REALTIME, &readingStarted);
    struct stat status {};
    if (fstatat(directoryFd, hostName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        look.LookHostError = errno;
        return look;
    }
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return look;
    look.LookShown = true;
    // Every change of what the facts are made of (size, time, permissions,
    // extended attribute) sets the change time.
    look.LookSettled = SettledBefore(status.st_ctim, readingStarted);
    look.LookFacts.FactsAttributes =
        reading == AttributeReading::Directly
            ? DosAttributesFromStoredBits(ReadStoredDosAttributeBits(directoryFd, hostName), hostName, status)
            : DosAttributesOf(directoryFd, hostName, status);
    look.LookFacts.FactsStamp = DosStampOf(status.st_mtim);
    look.LookFacts.FactsSize =
        S_ISREG(status.st_mode) ? static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(status.st_size), kLargestDosSize))
                                : 0;
    return look;
}

HostEntryFactsTable::HostEntryFactsTable(size_t entryCount) : m_slots(std::make_unique<FactsSlot[]>(entryCount)) {}

FactsClaim HostEntryFactsTable::KeptOrClaimed(size_t index, uint64_t generation, int64_t now, HostEntryFacts& facts) {
    FactsSlot& slot = m_slots[index];
    uint64_t state = slot.SlotState.load(std::memory_order_acquire);
    for (unsigned spins = 0;;) {
        if ((state & kLookingBit) != 0) {
            PauseWhileAnotherLooks(spins);
            state = slot.SlotState.load(std::memory_order_acquire);
            continue;
        }
        if (state == KeptState(generation) && now - slot.SlotLookedAt <= kFactsLifetimeNanoseconds) {
            facts = slot.SlotFacts;
            return FactsClaim::Kept;
        }
        if (slot.SlotState.compare_exchange_weak(state, LookingState(generation), std::memory_order_acquire,
                                                 std::memory_order_acquire))
            return FactsClaim::ClaimedForLooking;
    }
}

// A thread gathering ahead for an older generation finds newer facts (or
// newer claims) and leaves them alone, so that the facts a reader takes are
// never written while it reads them.
bool HostEntryFactsTable::ClaimIfUnknown(size_t index, uint64_t generation) {
    FactsSlot& slot = m_slots[index];
    uint64_t state = slot.SlotState.load(std::memory_order_relaxed);
    if ((state & kLookingBit) != 0 || GenerationOf(state) >= generation) return false;
    return slot.SlotState.compare_exchange_strong(state, LookingState(generation), std::memory_order_acquire,
                                                  std::memory_order_relaxed);
}

void HostEntryFactsTable::EndClaim(size_t index, uint64_t generation, const EntryLook& look) {
    FactsSlot& slot = m_slots[index];
    if (look.LookHostError == 0 && look.LookShown && look.LookSettled) {
        slot.SlotFacts = look.LookFacts;
        slot.SlotLookedAt = look.LookStarted;
        slot.SlotState.store(KeptState(generation), std::memory_order_release);
    } else {
        slot.SlotState.store(0, std::memory_order_release);
    }
}
