// The DOS build's start, called by the start-up code once the stack, .bss
// and the static constructors are in place: the platform over DOS, the BIOS
// and the machine's memory, then the run.

#include "app/Run.h"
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

}  // namespace

extern "C" [[noreturn]] void DosMain() {
    HookBreak();
    ScreenAndKeyboard.Start();
    InstallPlatform(Platform{&Interrupt21, &ScreenAndKeyboard, &MachineMemory});
    RunProgram();
}
