// RUNEND.COM: how the DOS build ends a run after an interrupt, with the
// platform of TUBRAN.COM.  DOSBox raises neither interrupt 24h nor 23h, so
// the program raises them itself; the command tail picks what it does:
//
//   L  interrupt 24h left at the prompt (the routine answers Terminate): the
//      handler lets DOS fail the call, and the next DOS call ends the run
//      with 255;
//   B  interrupt 23h (Ctrl-Break): the next screen write ends the run with 255;
//   l, b  the same while ends are held, as during a removal: the steps go on,
//      and the run ends with 255 when the ends are released;
//   C  interrupt 24h answered by the program's own prompt, with Ctrl-C and
//      then Enter typed: the prompt reads on to Enter (retry), and the first
//      screen write after the interrupt is back ends the run with 255;
//   otherwise the run ends normally with 0.
//
// Had the run not ended where it should, it ends with StepsNotStopped.  The
// closing hook writes D:\RUNEND.TXT, "HOOK <runs> AFTER <steps>": how often
// it ran (once, however the run ended) and how many steps after the
// interrupt came back (none: the end came at the first).

#include <stdint.h>

#include "app/Run.h"
#include "base/Text.h"
#include "console/CriticalErrorPrompt.h"
#include "platform/HeldEnds.h"
#include "platform/Platform.h"
#include "platform/dos/DosBreak.h"
#include "platform/dos/DosConsole.h"
#include "platform/dos/DosMemory.h"
#include "platform/dos/DosServicesInterrupt21.h"

namespace {

void EndProgramOnBreak() { EndProgramWhenAllowed(ExitCode::Broken); }
void FinishConsole();

DosConsole ScreenAndKeyboard(&EndProgramOnBreak);
Interrupt21Services Interrupt21(&FinishConsole);
LiveMemory MachineMemory;

void FinishConsole() { ScreenAndKeyboard.Finish(); }

constexpr uint8_t StepsNotStopped = 7;
constexpr uint8_t StepsTried = 3;

uint8_t HookRuns = 0;
uint8_t StepsAfterInterrupt = 0;

CriticalErrorAction LeaveAtThePrompt(uint8_t) { return CriticalErrorAction::Terminate; }

uint8_t DigitOf(uint8_t value) { return static_cast<uint8_t>('0' + value % 10); }

// Created anew on every run of the hook: a second run would leave its count.
void WriteMarker() {
    ++HookRuns;
    static const uint8_t markerName[] = "D:\\RUNEND.TXT";
    FileHandle handle = 0;
    if (Failed(Dos().CreateFile(TextView{markerName, sizeof markerName - 1}, 0, handle))) return;
    const uint8_t marker[] = {'H', 'O', 'O', 'K', ' ', DigitOf(HookRuns), ' ', 'A', 'F', 'T', 'E', 'R', ' ',
                              DigitOf(StepsAfterInterrupt), '\r', '\n'};
    uint16_t written = 0;
    IgnoreResult(Dos().WriteFile(handle, marker, sizeof marker, written));
    IgnoreResult(Dos().CloseFile(handle));
}

// As DOS raises it for "drive not ready" (error code 2) on drive A:, with
// Retry, Fail and Ignore accepted.  The entry gives back every register but
// AL, the answer.
void RaiseDriveNotReady() {
    uint16_t ax = 0x3800;
    asm volatile("int $0x24" : "+a"(ax) : "D"(static_cast<uint16_t>(2)) : "memory");
}

enum class EndsWhileSteps : uint8_t { Free, Held };

void LeaveAtCriticalError(EndsWhileSteps ends) {
    if (ends == EndsWhileSteps::Held) HoldEnds();
    RaiseDriveNotReady();
    for (; StepsAfterInterrupt < StepsTried; ++StepsAfterInterrupt) (void)Dos().CurrentDrive();
    ReleaseEnds();
    Dos().EndProgram(StepsNotStopped);
}

void BreakIn(EndsWhileSteps ends) {
    if (ends == EndsWhileSteps::Held) HoldEnds();
    asm volatile("int $0x23" : : : "memory");
    for (; StepsAfterInterrupt < StepsTried; ++StepsAfterInterrupt) Screen().Write('x');
    ReleaseEnds();
    Dos().EndProgram(StepsNotStopped);
}

void BreakAtThePrompt() {
    Dos().HookCriticalErrors(&CriticalErrorHandler);
    RaiseDriveNotReady();
    for (; StepsAfterInterrupt < StepsTried; ++StepsAfterInterrupt) Screen().Write('x');
    Dos().EndProgram(StepsNotStopped);
}

}  // namespace

// Every path ends in EndProgram; the compiler cannot see that through the
// virtual call, hence no [[noreturn]] here.
extern "C" void DosMain() {
    HookBreak();
    ScreenAndKeyboard.Start();
    InstallPlatform(Platform{&Interrupt21, &ScreenAndKeyboard, &MachineMemory});
    Dos().SetClosingHook(&WriteMarker);
    Dos().HookCriticalErrors(&LeaveAtThePrompt);
    Text<127> tail;
    Dos().CommandTail(tail);
    const uint8_t mode = tail.Length() > 1 ? tail[1] : ' ';
    if (mode == 'L') LeaveAtCriticalError(EndsWhileSteps::Free);
    if (mode == 'B') BreakIn(EndsWhileSteps::Free);
    if (mode == 'C') BreakAtThePrompt();
    if (mode == 'l') LeaveAtCriticalError(EndsWhileSteps::Held);
    if (mode == 'b') BreakIn(EndsWhileSteps::Held);
    Dos().EndProgram(ExitCode::Normal);
}
