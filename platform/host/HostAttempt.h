#pragma once
// One try of a host operation as DOS sees its end: what every host call of
// the drives and containers gives back, kept apart so that a file that only
// answers with it includes nothing else.

#include "platform/DosError.h"

// The DOS error a try ends with, and the host error number behind a
// failure (0 when it succeeded or failed for a reason of its own, such as
// a name that does not exist).
struct HostAttempt {
    DosError AttemptError;
    int AttemptHostError;
};

[[nodiscard]] inline HostAttempt AttemptSucceeded() { return HostAttempt{DosError::None, 0}; }
[[nodiscard]] inline HostAttempt AttemptFailed(DosError error) { return HostAttempt{error, 0}; }

// A failed host call as a try's result.  `missing` is what a name that is
// not there means to the caller (file or path not found): symbolic links
// and other entries a drive does not show count as not there.  A read-only
// file system is access denied here; the try loop, which knows the drive,
// makes it a write-protected diskette where the drive is removable.
// (HostCriticalErrors.cpp, beside the judging of disk faults.)
[[nodiscard]] HostAttempt AttemptFailedWithHostError(int hostError, DosError missing);
