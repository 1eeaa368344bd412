#include "platform/dos/DosCriticalErrors.h"

#include "platform/dos/DosCalls.h"
#include "platform/dos/DosInterruptEntries.h"

namespace {

// What AL may tell DOS on the way back from interrupt 24h.  Ignore (0) is
// never given: DOS takes an ignored failed write for one that was done.
enum class DosAnswer : uint8_t { Retry = 1, Terminate = 2, Fail = 3 };

// Bit of AH at the entry (DOS 3.1 and later): Fail is accepted for the
// failing call.
constexpr uint8_t kFailAccepted = 0x08;

constexpr uint16_t kFirstVersionWithFail = 0x0300;
constexpr uint16_t kFirstVersionReportingAnswers = 0x030A;  // 3.10

CriticalErrorRoutine InstalledRoutine = nullptr;
uint16_t InstalledDosVersion = 0;
volatile bool TerminationRequested = false;
volatile bool InsideRoutine = false;

// Leaving the program is not passed on as Terminate where DOS lets the call
// fail instead: DOS would end the program at once, inside the failing call,
// and the closing work (the report file above all) would never be done.
// The call fails and the program ends as soon as it is back.  Where DOS
// does not accept Fail, Terminate is the answer.
DosAnswer AnswerForLeaving(uint8_t dosFlags) {
    if (InstalledDosVersion < kFirstVersionWithFail) return DosAnswer::Terminate;
    // DOS 3.0 takes Fail but does not yet say what it accepts.
    if (InstalledDosVersion < kFirstVersionReportingAnswers) return DosAnswer::Fail;
    return (dosFlags & kFailAccepted) != 0 ? DosAnswer::Fail : DosAnswer::Terminate;
}

}  // namespace

void InstallCriticalErrorRoutine(CriticalErrorRoutine routine, uint16_t dosVersion) {
    InstalledRoutine = routine;
    InstalledDosVersion = dosVersion;
    SetInterruptVector(0x24, &CriticalErrorEntry);
}

bool TakeTerminationRequest() {
    if (!TerminationRequested) return false;
    TerminationRequested = false;
    return true;
}

bool HandlingCriticalError() { return InsideRoutine; }

// Retry and Fail go to DOS as the routine gave them.
extern "C" uint32_t AnswerCriticalError(uint32_t errorCode, uint32_t dosFlags) {
    if (InstalledRoutine == nullptr) return static_cast<uint32_t>(DosAnswer::Fail);
    InsideRoutine = true;
    CriticalErrorAction action = InstalledRoutine(static_cast<uint8_t>(errorCode));
    InsideRoutine = false;
    if (action != CriticalErrorAction::Terminate) return static_cast<uint32_t>(action);
    TerminationRequested = true;
    return static_cast<uint32_t>(AnswerForLeaving(static_cast<uint8_t>(dosFlags)));
}
