#include "platform/dos/DosCalls.h"

#include "app/Run.h"
#include "platform/HeldEnds.h"
#include "platform/Platform.h"
#include "platform/dos/DosCriticalErrors.h"
#include "platform/dos/FarMemory.h"

DosCarry CallDosForCarry(DosRegisters& registers) {
    bool carry;
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(registers.Ax), "+b"(registers.Bx), "+c"(registers.Cx),
                   "+d"(registers.Dx), "+S"(registers.Si), "+D"(registers.Di)
                 :
                 : "memory");
    // The critical-error handler cannot end the program from inside DOS:
    // it let the call fail, and the program ends here, with its closing
    // work done, now that DOS is back (or, in the middle of a removal, once
    // the removal is over).
    if (TakeTerminationRequest()) EndProgramWhenAllowed(ExitCode::Broken);
    return carry ? DosCarry::Set : DosCarry::Clear;
}

DosError CallDos(DosRegisters& registers) {
    if (CallDosForCarry(registers) == DosCarry::Clear) return DosError::None;
    return static_cast<DosError>(registers.Ax);
}

void CallDosWithoutResult(DosRegisters& registers) { (void)CallDosForCarry(registers); }

void SetInterruptVector(uint8_t number, void (*routine)()) {
    DosRegisters registers{};
    registers.Ax = DosFunction(0x25, number);
    registers.Dx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(routine));
    CallDosWithoutResult(registers);
}
