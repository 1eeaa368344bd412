#pragma once
// Ends of the program that come from outside its own order: Ctrl-Break, the
// user leaving at the critical-error prompt, and on the host a terminating
// signal.  While the program changes a file in place, such an end waits
// until the change is finished and the file has its date and attributes
// back; a file is never left half disinfected because a key was pressed.

#include <stdint.h>

// From here until the matching ReleaseEnds, an end asked for through
// EndProgramWhenAllowed or PostponeEndWhileHeld waits.
void HoldEnds();
// Ends the program with the exit code of the first end that waited, if
// one did; otherwise returns.
void ReleaseEnds();
// While ends are held: notes the end (the first one noted wins) and
// answers true; the caller goes on.  Otherwise false: the caller ends the
// program now.
[[nodiscard]] bool PostponeEndWhileHeld(uint8_t exitCode);
// Ends the program now, or, while ends are held, once they are released.
void EndProgramWhenAllowed(uint8_t exitCode);
// Nothing held and nothing waiting, as at the start of a run.
void ResetHeldEnds();
