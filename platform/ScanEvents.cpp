/*
 * Passes events synchronously to the one registered listener; registering again replaces it, and
 * nullptr silences it.
 */
#include "platform/ScanEvents.h"

namespace {

ScanEventListener Listener = nullptr;

}  // namespace

void ListenToScanEvents(ScanEventListener listener) { Listener = listener; }

#ifndef TUBRAN_WITHOUT_SCAN_EVENTS
void TellScanEvent(const ScanEvent& event) {
    if (Listener != nullptr) Listener(event);
}
#endif
