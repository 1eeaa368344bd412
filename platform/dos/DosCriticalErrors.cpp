#include "platform/dos/DosCriticalErrors.h"

#include "platform/dos/DosCalls.h"
#include "platform/dos/DosInterruptEntries.h"

namespace {

// What AL may tell DOS on the way back from interrupt 24h.
enum class DosAnswer : uint8_t { Ignore = 0, Retry = 1, Terminate = 2, Fail = 3 };

// Bits of AH at the entry (DOS 3.1 and later): the answers DOS accepts for
// the failing call besides Terminate.
constexpr uint8_t kFailAccepted = 0x08;
constexpr uint8_t kIgnoreAccepted = 0x20;

constexpr uint16_t kFirstVersionWithFail = 0x0300;
constexpr uint16_t kFirstVersionReportingAnswers = 0x030A;  // 3.10

CriticalErrorRoutine InstalledRoutine = nullptr;
uint16_t InstalledDosVersion = 0;
volatile bool TerminationRequested = false;
volatile bool InsideRoutine = false;

// Leaving the program is not passed on as Terminate: DOS would end the
// program at once, inside the failing call, and the closing work (the
// report file above all) would never be done.  DOS is asked to let the call
// fail instead, and the program ends as soon as the call is back.  Where DOS
// does not accept Fail, Ignore lets the call return as well; the program
// looks at nothing the call did and ends.  Only when DOS accepts neither is
// Terminate the one way out left: Retry would bring the prompt back forever.
DosAnswer AnswerForLeaving(uint8_t dosFlags) {
    if (InstalledDosVersion < kFirstVersionWithFail) return DosAnswer::Ignore;
    // DOS 3.0 takes Fail but does not yet say what it accepts.
    if (InstalledDosVersion < kFirstVersionReportingAnswers) return DosAnswer::Fail;
    if ((dosFlags & kFailAccepted) != 0) return DosAnswer::Fail;
    if ((dosFlags & kIgnoreAccepted) != 0) return DosAnswer::Ignore;
    return DosAnswer::Terminate;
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
