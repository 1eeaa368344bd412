/*
 * Keeps the noted signal and the pending temporary file, and ends the process by that signal once
 * the file is removed.
 */
#include "platform/host/HostSignals.h"

#include <unistd.h>

#include <atomic>

volatile sig_atomic_t g_terminatingSignal = 0;
PendingTemporaryFile g_pendingTemporaryFile{};

void RemovePendingTemporaryFile() {
    if (g_pendingTemporaryFile.PendingNoted == 0) return;
    g_pendingTemporaryFile.PendingNoted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    unlink(g_pendingTemporaryFile.PendingPath);
}

void EndByNotedSignal() {
    int signalNumber = g_terminatingSignal;
    if (signalNumber == 0) return;
    RemovePendingTemporaryFile();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    // A blocked signal would stay pending through raise, and the process would leave by _exit
    // instead, with status 143 for SIGTERM (128 + 15).
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
    // A signal that does not end the process by default cannot be here.
    _exit(128 + signalNumber);
}
