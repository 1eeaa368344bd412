// Andromeda 1.1, Jesus and COMcom, removed the way a COM program is
// disinfected: the program's first bytes come back from the copy the virus
// keeps and the virus is cut off.  Coincidence is only reported, and its
// finding switches removal off for the rest of the run.

#include "base/Cp437.h"
#include "console/Channels.h"
#include "scan/RunState.h"
#include "scan/ScannedFile.h"
#include "viruses/Recognisers.h"
#include "viruses/RemovalFrame.h"

namespace {

// Where a COM remover finds the stored start and where it cuts, counted
// from the examination position P.
struct ComRemoval {
    int32_t ComRemovalStoredFromP;
    uint8_t ComRemovalStoredCount;
    int32_t ComRemovalLengthGuard;  // the current length must be greater
    int32_t ComRemovalCutFromP;
    TextView ComRemovalSuccessText;
};

void RemoveComInfection(const VirusPattern& pattern, const ComRemoval& removal) {
    int32_t examinationPosition = static_cast<int32_t>(ScannedFilePosition());
    int32_t storedAt = examinationPosition + removal.ComRemovalStoredFromP;
    int32_t cutAt = examinationPosition + removal.ComRemovalCutFromP;
    if (!OpenForRemoval(pattern)) return;
    int32_t length = CurrentFileLength();
    bool positionsHold = length > removal.ComRemovalLengthGuard &&
                         RangeInsideFile(storedAt, removal.ComRemovalStoredCount, length) &&
                         RangeInsideFile(cutAt, 0, length);
    if (!positionsHold) {
        FinishRemoval(RemovalOutcome::LeftAlone, removal.ComRemovalSuccessText);
        return;
    }
    uint8_t stored[10];
    if (!ReadStoredBytes(storedAt, stored, removal.ComRemovalStoredCount)) {
        FinishRemoval(RemovalOutcome::LeftAlone, removal.ComRemovalSuccessText);
        return;
    }
    for (uint8_t index = 0; index < removal.ComRemovalStoredCount; ++index) HeaderBuffer[index] = stored[index];
    FinishRemoval(RewriteStartAndCut(HeaderBuffer, removal.ComRemovalStoredCount, cutAt), removal.ComRemovalSuccessText);
}

constexpr uint8_t kAndromedaBytes[] = {0x75, 0x0D, 0xB0, 0x00, 0xB9, 0x0D, 0x00, 0xBA,
                                       0x01, 0x00, 0xBB, 0x00, 0x01, 0xCD, 0x26};
constexpr uint8_t kJesusBytes[] = {0x81, 0xFA, 0xFF, 0x9F, 0x75, 0x03, 0xEB, 0x1B};
constexpr uint8_t kComComBytes[] = {0xE8, 0x00, 0x00, 0x5B, 0x81, 0xEB, 0x0D, 0x01};
constexpr uint8_t kCoincidenceBytes[] = {0x00, 0x4B, 0x75, 0x03, 0xE8, 0x15, 0x00, 0x33, 0xD2, 0x8E, 0xDA};

constexpr VirusPattern kAndromeda{0x14, kAndromedaBytes, sizeof kAndromedaBytes};
constexpr VirusPattern kJesus{0x15, kJesusBytes, sizeof kJesusBytes};
constexpr VirusPattern kComCom{0x00, kComComBytes, sizeof kComComBytes};
constexpr VirusPattern kCoincidence{0x11, kCoincidenceBytes, sizeof kCoincidenceBytes};

}  // namespace

void CheckAndromeda() {
    if (!EntryBufferMatches(kAndromeda)) return;
    if (ReportFinding("Andromeda 1.1"_cp, " -- Andromeda 1.1 vírus! "_cp) == RemovalGate::ReportOnly) return;
    RemoveComInfection(kAndromeda, ComRemoval{449, 3, 266, 449 - 734, " == Andromeda 1.1 kiirtva..."_cp});
}

void CheckJesus() {
    if (!EntryBufferMatches(kJesus)) return;
    if (ReportFinding("Jesus"_cp, " -- Jesus vírus! "_cp) == RemovalGate::ReportOnly) return;
    RemoveComInfection(kJesus, ComRemoval{-311, 3, 311, -311, " == Jesus kiirtva..."_cp});
}

void CheckCOMcom() {
    if (!EntryBufferMatches(kComCom)) return;
    if (ReportFinding("COMcom"_cp, " -- COMcom vírus! "_cp) == RemovalGate::ReportOnly) return;
    RemoveComInfection(kComCom, ComRemoval{-522, 10, 266, -522, " == COMcom kiirtva..."_cp});
}

void CheckCoincidence() {
    if (!EntryBufferMatches(kCoincidence)) return;
    ReportChannel.Write(" -- Coincidence vírus! "_cp);
    ++ScanTotals.Infected;
    BeginFinding("Coincidence"_cp);
    TellFinding(InfectionAction::NotAsked);
    // From this finding on the run only reports: removal stays off until
    // the end of the run, for this file and every later one.
    ScanOptions.Kill = false;
    ReportChannel.EndLine();
}
