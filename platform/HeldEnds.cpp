/*
 * Counts nested holds and keeps one postponed end in a single static record. Only the ReleaseEnds
 * that brings the count to zero can carry it out.
 */
#include "platform/HeldEnds.h"

#include "platform/Platform.h"

namespace {

struct HeldEndsRecord {
    uint8_t HeldEndsDepth;
    bool HeldEndsWaiting;
    uint8_t HeldEndsExitCode;
};
HeldEndsRecord HeldEnds;

}  // namespace

void HoldEnds() { ++HeldEnds.HeldEndsDepth; }

void ReleaseEnds() {
    if (HeldEnds.HeldEndsDepth == 0) return;
    if (--HeldEnds.HeldEndsDepth != 0 || !HeldEnds.HeldEndsWaiting) return;
    // Cleared first, because EndProgram does not return and its closing hook may hold and release
    // again.
    HeldEnds.HeldEndsWaiting = false;
    Dos().EndProgram(HeldEnds.HeldEndsExitCode);
}

bool PostponeEndWhileHeld(uint8_t exitCode) {
    if (HeldEnds.HeldEndsDepth == 0) return false;
    if (!HeldEnds.HeldEndsWaiting) {
        HeldEnds.HeldEndsWaiting = true;
        HeldEnds.HeldEndsExitCode = exitCode;
    }
    return true;
}

void EndProgramWhenAllowed(uint8_t exitCode) {
    if (!PostponeEndWhileHeld(exitCode)) Dos().EndProgram(exitCode);
}

void ResetHeldEnds() { HeldEnds = HeldEndsRecord{}; }
