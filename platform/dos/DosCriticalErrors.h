#pragma once
// The program's handler on interrupt 24h, between DOS and the core's
// critical-error routine.

#include <stdint.h>

#include "platform/Platform.h"

// Hooks interrupt 24h (DOS puts the previous handler back when the program
// ends); `dosVersion` is major * 256 + minor, for the answers DOS accepts.
void InstallCriticalErrorRoutine(CriticalErrorRoutine routine, uint16_t dosVersion);
// True once after the user chose to leave the program at the prompt.
[[nodiscard]] bool TakeTerminationRequest();
// True while the routine runs inside DOS: only the BIOS may be used then.
[[nodiscard]] bool HandlingCriticalError();
