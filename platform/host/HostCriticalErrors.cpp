#include "platform/host/HostCriticalErrors.h"

#include <errno.h>

#include <deque>

namespace {

std::deque<int> InjectedHostErrors;
bool InsideHandler = false;

// The handler's answer, with the console told that the program must not
// end meanwhile: a Ctrl-C typed at the prompt waits for the call's return.
CriticalErrorAction AskHandler(CriticalErrorRoutine handler, uint8_t code) {
    InsideHandler = true;
    CriticalErrorAction action = handler(code);
    InsideHandler = false;
    return action;
}

}  // namespace

// A try that the test seam makes fail: nothing is done, the error arrives.
bool TakeInjectedHostError(HostAttempt& attempt) {
    if (InjectedHostErrors.empty()) return false;
    int hostError = InjectedHostErrors.front();
    InjectedHostErrors.pop_front();
    HostErrorsInjected = !InjectedHostErrors.empty();
    attempt = AttemptFailedWithHostError(hostError, DosError::AccessDenied);
    return true;
}

HostAttempt AttemptFailedWithHostError(int hostError, DosError missing) {
    // The faults of every drive; write protection is left to the try loop.
    DiskFaultClass fault = ClassifyHostError(hostError, HostMedium::Fixed);
    if (fault.FaultIsCritical) return HostAttempt{fault.FaultWithoutHandler, hostError};
    switch (hostError) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
        return HostAttempt{missing, hostError};
    case ENAMETOOLONG:
        return HostAttempt{DosError::PathNotFound, hostError};
    case EMFILE:
    case ENFILE:
        return HostAttempt{DosError::TooManyOpenFiles, hostError};
    case ENOMEM:
        return HostAttempt{DosError::InsufficientMemory, hostError};
    case EXDEV:
        return HostAttempt{kNotSameDevice, hostError};
    default:
        // Permissions, a name in use, a full directory, a read-only file
        // system: DOS says access denied.
        return HostAttempt{DosError::AccessDenied, hostError};
    }
}

DiskFaultClass ClassifyHostError(int hostError, HostMedium medium) {
    switch (hostError) {
    case EROFS:
        if (medium == HostMedium::Fixed) return DiskFaultClass{false, 0, DosError::None};
        return DiskFaultClass{true, CriticalErrorCode::WriteProtected, DosError::WriteProtected};
    case EIO:
        return DiskFaultClass{true, CriticalErrorCode::GeneralFailure, DosError::GeneralFailure};
    case ENXIO:
    case ENOMEDIUM:
        return DiskFaultClass{true, CriticalErrorCode::DriveNotReady, DosError::GeneralFailure};
    default:
        return DiskFaultClass{false, 0, DosError::None};
    }
}

std::optional<DosError> OutcomeOfTry(const HostAttempt& result, HostMedium medium, CriticalErrorRoutine handler,
                                     FaultEnding& ending) {
    DiskFaultClass fault = ClassifyHostError(result.AttemptHostError, medium);
    if (!fault.FaultIsCritical) return result.AttemptError;
    if (handler == nullptr) return fault.FaultWithoutHandler;
    switch (AskHandler(handler, fault.FaultCriticalCode)) {
    case CriticalErrorAction::Retry:
        return std::nullopt;
    case CriticalErrorAction::Terminate:
        ending = FaultEnding::EndProgramAfterReturn;
        return DosError::FailedOnInterrupt24;
    case CriticalErrorAction::Fail:
        return DosError::FailedOnInterrupt24;
    }
    // An answer DOS does not know counts as Fail.
    return DosError::FailedOnInterrupt24;
}

bool HandlingCriticalError() { return InsideHandler; }

void TestSeamInjectHostErrors(std::initializer_list<int> hostErrors) {
    InjectedHostErrors.insert(InjectedHostErrors.end(), hostErrors.begin(), hostErrors.end());
    HostErrorsInjected = !InjectedHostErrors.empty();
}

void TestSeamClearInjectedHostErrors() {
    InjectedHostErrors.clear();
    HostErrorsInjected = false;
}
