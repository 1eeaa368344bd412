#pragma once
// Ctrl-Break.  DOS notices it while it works on a character function or,
// with BREAK ON, on any function, and then raises interrupt 23h; the
// program's handler only notes it.  The console acts on it.

#include <stdint.h>

// Points interrupt 23h at the program's handler.  DOS puts the previous one
// back from the program segment prefix when the program ends.
void HookBreak();
// Function 0Bh (input status): DOS looks for Ctrl-C and Ctrl-Break while it
// answers.  The program writes to video memory and reads keys through the
// BIOS, so DOS would otherwise never look.
void LetDosCheckForBreak();
// True once for every Ctrl-Break DOS has reported.
[[nodiscard]] bool TakeBreakRequest();
