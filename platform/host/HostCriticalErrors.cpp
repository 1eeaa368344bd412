#include "platform/host/HostCriticalErrors.h"

#include <errno.h>

#include <deque>

namespace {

std::deque<int> InjectedHostErrors;

}  // namespace

// A try that the test seam makes fail: nothing is done, the error arrives.
bool TakeInjectedHostError(HostAttempt& attempt) {
    if (InjectedHostErrors.empty()) return false;
    int hostError = InjectedHostErrors.front();
    InjectedHostErrors.pop_front();
    DiskFaultClass fault = ClassifyHostError(hostError);
    attempt = HostAttempt{fault.FaultIsCritical ? fault.FaultWithoutHandler : DosError::AccessDenied, hostError};
    return true;
}

HostAttempt AttemptFailedWithHostError(int hostError, DosError missing) {
    DiskFaultClass fault = ClassifyHostError(hostError);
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
        // Permissions, a name in use, a full directory: DOS says access denied.
        return HostAttempt{DosError::AccessDenied, hostError};
    }
}

DiskFaultClass ClassifyHostError(int hostError) {
    switch (hostError) {
    case EROFS:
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

std::optional<DosError> OutcomeOfTry(const HostAttempt& result, CriticalErrorRoutine handler, FaultEnding& ending) {
    DiskFaultClass fault = ClassifyHostError(result.AttemptHostError);
    if (!fault.FaultIsCritical) return result.AttemptError;
    if (handler == nullptr) return fault.FaultWithoutHandler;
    switch (handler(fault.FaultCriticalCode)) {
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

void TestSeamInjectHostErrors(std::initializer_list<int> hostErrors) {
    InjectedHostErrors.insert(InjectedHostErrors.end(), hostErrors.begin(), hostErrors.end());
}

void TestSeamClearInjectedHostErrors() { InjectedHostErrors.clear(); }
