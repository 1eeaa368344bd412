#pragma once
// Host errors as DOS sees them.  Most become a plain DOS error code; an I/O
// error or a missing medium is a disk fault on DOS, which first goes to the
// program's critical-error handler (interrupt 24h) and is retried, failed or
// ends the program, as the handler answers.  A read-only file system is such
// a fault only under a removable drive, as a diskette's write-protect tab.

#include <stdint.h>

#include <initializer_list>
#include <optional>

#include "platform/Platform.h"
#include "platform/host/HostAttempt.h"

// DOS error 17, which DosError does not name: a rename from one drive to
// another.
inline constexpr DosError kNotSameDevice = static_cast<DosError>(17);

// What a read-only host file system means on a drive: under a removable
// drive it is a write-protected diskette, a critical error; under a fixed or
// network drive, which has no write-protect tab, it is a plain refusal,
// access denied (error 5), as a read-only network share answers, so that a
// run goes on over the whole tree instead of stopping at a prompt.
enum class HostMedium { Removable, Fixed };

// What a host error number means to DOS on a drive of that medium.  The one
// place where a host error is judged a disk fault.
struct DiskFaultClass {
    bool FaultIsCritical;
    uint8_t FaultCriticalCode;       // the code handed to the handler
    DosError FaultWithoutHandler;    // what the call gives when no handler is hooked
};
[[nodiscard]] DiskFaultClass ClassifyHostError(int hostError, HostMedium medium);

// Critical-error codes of DOS that host faults become.
namespace CriticalErrorCode {
inline constexpr uint8_t WriteProtected = 0x00;
inline constexpr uint8_t DriveNotReady = 0x02;
inline constexpr uint8_t GeneralFailure = 0x0C;
}  // namespace CriticalErrorCode

// Whether the handler asked for the end of the program: it ends once the
// failing call has returned, never from inside the handler.
enum class FaultEnding { ReturnToCaller, EndProgramAfterReturn };

// Takes the next host error that the test seam injected, as the result of
// a try that does nothing; false when none is waiting.
[[nodiscard]] bool TakeInjectedHostError(HostAttempt& attempt);
// Whether the test seam holds errors to inject: asked in line before every
// try, so that a run without the seam pays no call for it.
inline bool HostErrorsInjected = false;

// What a try's result on a drive of `medium` means for the loop below: its
// DOS error, or, for a critical fault the handler answered Retry, nothing
// (the try is made again).
[[nodiscard]] std::optional<DosError> OutcomeOfTry(const HostAttempt& result, HostMedium medium,
                                                   CriticalErrorRoutine handler, FaultEnding& ending);

// Runs `attempt`, an operation on a drive of `medium`, until it succeeds,
// fails with a plain error, or the handler answers Fail or Terminate for a
// critical one (both give error 83).  A template, so that the platform's
// every call, reads of buffered bytes included, costs no wrapping of the
// attempt.
template <typename Attempt>
[[nodiscard]] DosError RunThroughCriticalErrors(const Attempt& attempt, HostMedium medium,
                                                CriticalErrorRoutine handler, FaultEnding& ending) {
    ending = FaultEnding::ReturnToCaller;
    for (;;) {
        HostAttempt result{};
        if (!HostErrorsInjected || !TakeInjectedHostError(result)) result = attempt();
        // Most tries meet no host error at all.
        if (result.AttemptHostError == 0) return result.AttemptError;
        if (std::optional<DosError> outcome = OutcomeOfTry(result, medium, handler, ending)) return *outcome;
    }
}

// True while the program's critical-error handler runs inside a failing
// call: the program cannot end there, so a Ctrl-C or a terminating signal
// waits until the call is back.
[[nodiscard]] bool HandlingCriticalError();

// Test seam: the next tries of any host operation fail with these host
// error numbers, one per try, without touching the file system; they are
// judged on the operation's drive as errors of its own tries are.
void TestSeamInjectHostErrors(std::initializer_list<int> hostErrors);
void TestSeamClearInjectedHostErrors();
