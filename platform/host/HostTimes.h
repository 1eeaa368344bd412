#pragma once
// Host time stamps, compared and counted in one way everywhere.
//
// What the host remembers of a file or a directory (a listing, the stored
// attribute bits, the facts of an entry) is trusted only while its time
// stamps are the ones it was read under.  A change within the same clock
// tick as the reading would leave them as they were, so a reading counts
// only when the last change lies further back than the granularity below,
// coarser than the kernel's time stamp clock ticks.

#include <stdint.h>
#include <time.h>

inline constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
inline constexpr int64_t kStampGranularityNanoseconds = 50'000'000;

[[nodiscard]] inline int64_t NanosecondsOf(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

[[nodiscard]] inline bool SameTime(const timespec& left, const timespec& right) {
    return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

// Whether a change at `change` lies more than a clock tick before the
// reading that started at `readingStarted`: a second change in the tick of
// the first would not show in the stamp.
[[nodiscard]] inline bool SettledBefore(const timespec& change, const timespec& readingStarted) {
    return NanosecondsOf(change) + kStampGranularityNanoseconds < NanosecondsOf(readingStarted);
}
