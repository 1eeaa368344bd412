#pragma once
// The work a container found in a tree (or on a drive) may cost, shared by
// every container opened from its members, however deep: bytes taken from
// their sources and bytes unpacked, listing, skipping and reading together.
// An archive bomb is a nest of archives that each look cheap; charged to
// one budget, the whole nest costs no more than its outermost archive may.
//
// Readers on several threads charge one budget at once, so it counts with
// atomics; the header alone defines it, as the readers' module and the
// program share its objects (ContainerReaderLoader.h).

#include <stdint.h>

#include <atomic>
#include <memory>

class ContainerWorkBudget {
public:
    explicit ContainerWorkBudget(uint64_t limit) : m_limit(limit) {}
    ContainerWorkBudget(const ContainerWorkBudget&) = delete;
    ContainerWorkBudget& operator=(const ContainerWorkBudget&) = delete;

    // Counts `work` as done.  A reader asks IsSpent before each step and
    // charges what the step did, so the work done passes the limit by one
    // step at most.
    void Charge(uint64_t work) { m_done.fetch_add(work, std::memory_order_relaxed); }
    [[nodiscard]] bool IsSpent() const { return m_done.load(std::memory_order_relaxed) > m_limit; }
    [[nodiscard]] uint64_t WorkDone() const { return m_done.load(std::memory_order_relaxed); }
    [[nodiscard]] uint64_t WorkLimit() const { return m_limit; }

private:
    const uint64_t m_limit;
    std::atomic<uint64_t> m_done{0};
};

using SharedWorkBudget = std::shared_ptr<ContainerWorkBudget>;

// Whose a container's budget is.
enum class WorkBudgetRole : uint8_t {
    // The container's own: it says when the budget is spent, whichever of
    // the containers charged to it spent it.
    Own,
    // That of the container it is a member of, which says it.
    HandedDown,
};
