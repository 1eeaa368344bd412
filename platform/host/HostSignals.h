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

// A temporary file that an end at once must not leave behind: the new
// archive of a rewrite (ZipRewrite.h), noted before it is made and until it
// is renamed or removed.  A path in place, no string, so that a signal
// handler can read it; the flag is set after the path and cleared before
// it changes.
struct PendingTemporaryFile {
    char PendingPath[4096];
    volatile sig_atomic_t PendingNoted;
};
extern PendingTemporaryFile g_pendingTemporaryFile;

// Removes the noted temporary file, if any; safe in a signal handler.
void RemovePendingTemporaryFile();
