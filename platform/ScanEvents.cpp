#include "platform/ScanEvents.h"

namespace {

ScanEventListener Listener = nullptr;

}  // namespace

void ListenToScanEvents(ScanEventListener listener) { Listener = listener; }

void TellScanEvent(const ScanEvent& event) {
    if (Listener != nullptr) Listener(event);
}
