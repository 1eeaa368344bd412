/*
 * Interrupt 23h leaves a break as a flag, which the program polls and clears later.
 */
#include "platform/dos/DosBreak.h"

#include "platform/dos/DosCalls.h"
#include "platform/dos/DosInterruptEntries.h"

extern "C" {
// Volatile, since the interrupt handler changes it unseen by the compiler.
volatile uint8_t BreakRequested = 0;
}

void HookBreak() { SetInterruptVector(0x23, &BreakEntry); }

void LetDosCheckForBreak() {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x0B);
    CallDosWithoutResult(registers);
}

bool TakeBreakRequest() {
    if (BreakRequested == 0) return false;
    BreakRequested = 0;
    return true;
}
