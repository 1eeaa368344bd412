#pragma once
// Runs a program under ptrace, counts the system calls of its main thread
// and can end it with SIGKILL right after the N-th of them has returned:
// every request the program made up to there is done, none after.  (The
// kernel keeps what it was given: this is a program cut off, not a power
// cut.)
//
// The count must name the same moment in every run of the same command.
// The host build's look-ahead helpers would break that: they list
// directories ahead of the search, and a listing a helper has read is one
// the main thread does not read itself, so even the main thread's calls
// would differ with the helpers' timing.  So the traced program runs on one
// processor, where it starts no helpers; they only ever read, so every
// state a removal can leave a file in is still reached.  Only the main
// thread is counted all the same, and futex calls are not (a lock wait
// changes nothing on the disk), and threads are followed
// (PTRACE_O_TRACECLONE), so that a thread started anyway is taken down with
// the program.
//
// A run can be killed after its N-th write to the watched file instead: a
// write, pwrite or vectored write on a descriptor that the kernel's link for
// it (/proc/PID/fd/N) shows leads to the watched file, however it was opened
// (a disk image is written through a descriptor opened again by
// /proc/self/fd, under no name of its own).

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct TracedCommand {
    std::vector<std::string> TracedCommandWords;  // the program's path, then its arguments
    std::string TracedCommandDirectory;            // its working directory
    // Host file name whose opening and writes are noted; one ending in '*'
    // names every file whose name begins with what comes before it.
    std::string TracedCommandWatchedName;
    // Runs once, when the program is about to open the watched file for
    // writing for the first time (the call not yet made), with the
    // program's process id: what another program does at that moment.
    std::function<void(pid_t)> TracedCommandAtWriteOpen;
    // The signal sent at the kill point.  Another than SIGKILL is one the
    // program may act on: the run is then followed, uncounted, to its end.
    int TracedCommandKillSignal = SIGKILL;
};

// A write to the watched file that the kernel took.
struct TracedWrite {
    size_t TracedWriteCall;    // its count (1-based) among the counted calls
    long TracedWriteNumber;    // the system call
    uint64_t TracedWriteOffset;  // where in the file, for pwrite64
    uint64_t TracedWriteLength;  // the bytes asked for, for write and pwrite64
};

struct TracedRun {
    bool TracedRunStarted = false;
    bool TracedRunLost = false;    // the tracer could not read a stop, and killed the program
    bool TracedRunKilled = false;  // at the kill point
    int TracedRunExitCode = -1;  // when it ended by itself
    int TracedRunEndingSignal = 0;  // when a signal ended it
    // The counted system calls of the main thread, by number, in order.
    std::vector<long> TracedRunSyscalls;
    // The count (1-based) at which the watched file was first opened for
    // writing; 0 when it never was.
    size_t TracedRunWriteOpen = 0;
    // The writes to the watched file that succeeded, in order.
    std::vector<TracedWrite> TracedRunWatchedWrites;
};

// What the number a run is killed after counts.
enum class KillCount { EveryCall, WritesToWatchedFile };

// Runs the command with standard input, output and error on /dev/null.
// With `killAfter` 0 it runs to its end; otherwise it is killed at the
// return of its `killAfter`-th counted system call, or of its
// `killAfter`-th write to the watched file.
TracedRun RunTraced(const TracedCommand& command, size_t killAfter, KillCount counting = KillCount::EveryCall);

// A readable name for failure messages: "pwrite64", or "syscall 464".
std::string SyscallName(long number);
