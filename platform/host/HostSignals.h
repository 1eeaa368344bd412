#pragma once
// SIGTERM and SIGHUP, as the host build takes them.  The first one is only
// noted: the program ends at the next moment it can, as it ends on
// Ctrl-Break (a removal finished and its file's date and attributes put
// back, the report written out, the terminal put back), and then ends by
// that very signal, so that whoever sent it sees it as the cause.  A second
// one ends the program at once, for a program that cannot come to such a
// moment.

#include <signal.h>

extern volatile sig_atomic_t g_terminatingSignal;

// The signal noted, 0 for none.  Read for every character written and every
// DOS call, so inline.
[[nodiscard]] inline int NotedTerminatingSignal() { return g_terminatingSignal; }

// Ends the process by the noted signal, its default action restored; returns
// when none was noted.
void EndByNotedSignal();
