#pragma once
// Interrupt 21h with a set of registers.  Every DOS service of the program
// goes through here, so that a critical error that the user answered with
// "leave the program" ends the run as soon as the failing call is back.

#include <stdint.h>

#include "platform/DosError.h"

// The registers DOS takes and gives back.  DS and ES stay the program's
// segment: every address passed is an offset in it.
struct DosRegisters {
    uint16_t Ax;
    uint16_t Bx;
    uint16_t Cx;
    uint16_t Dx;
    uint16_t Si;
    uint16_t Di;
};

enum class DosCarry : uint8_t { Clear, Set };

// Calls DOS and reports its carry flag; AX holds the error code when it is set.
[[nodiscard]] DosCarry CallDosForCarry(DosRegisters& registers);
// Calls DOS and gives its error code, None when the carry is clear.
[[nodiscard]] DosError CallDos(DosRegisters& registers);
// For the functions that report no error (19h, 0Eh, 30h, 25h, 1Ah, ...).
void CallDosWithoutResult(DosRegisters& registers);

[[nodiscard]] inline uint8_t LowByte(uint16_t word) { return static_cast<uint8_t>(word); }
[[nodiscard]] inline uint8_t HighByte(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
[[nodiscard]] inline uint16_t DosFunction(uint8_t function, uint8_t subfunction = 0) {
    return static_cast<uint16_t>(function << 8 | subfunction);
}

// Function 25h: points an interrupt vector at a routine of the program.
void SetInterruptVector(uint8_t number, void (*routine)());
