#pragma once
// The interrupt entries written in assembly (InterruptEntries.S) and what
// they share with the C++ side.

#include <stdint.h>

extern "C" {
// Interrupt 24h: saves every register, switches to the program's segment
// and a stack of its own, calls AnswerCriticalError and hands its answer
// back to DOS in AL.
void CriticalErrorEntry();
// The C++ side of it: DOS's error code (DI's low byte) and the flags of
// AH, which say among other things which answers DOS accepts.
uint32_t AnswerCriticalError(uint32_t errorCode, uint32_t dosFlags);

// Interrupt 23h: notes the Ctrl-Break in BreakRequested and lets DOS go on.
void BreakEntry();
extern volatile uint8_t BreakRequested;
}
