// AntiWin: removed from the programs it infects, and the damage it leaves
// in WIN.COM (a far jump to the processor's reset address) repaired.

#include "base/Cp437.h"
#include "console/Channels.h"
#include "scan/RunState.h"
#include "scan/ScannedFile.h"
#include "viruses/Recognisers.h"
#include "viruses/RemovalFrame.h"

namespace {

constexpr uint8_t kAntiWinBytes[] = {0xFE, 0xCC, 0xB9, 0xC1, 0x02, 0x8B, 0x36, 0x01};
constexpr uint8_t kResetJump[] = {0xEA, 0xF0, 0xFF, 0x00, 0xF0};
constexpr uint8_t kWinComStart[] = {0xEB, 0x43, 0x90, 0x58, 0x57};

constexpr VirusPattern kAntiWin{0x05, kAntiWinBytes, sizeof kAntiWinBytes};
// The damage to WIN.COM is its start, which the removal frame checks with
// the file's other first bytes: nothing more at the entry point.
constexpr VirusPattern kWinComDamage{0x00, nullptr, 0};

constexpr int32_t kLengthGuard = 740;
constexpr int32_t kStoredFromP = 295;
constexpr int32_t kCutFromP = -256;

// The stored first bytes are XORed with the infected file's byte 03h less 1.
RemovalOutcome RemoveAntiWin(int32_t examinationPosition, uint8_t key) {
    int32_t length = CurrentFileLength();
    int32_t storedAt = examinationPosition + kStoredFromP;
    int32_t cutAt = examinationPosition + kCutFromP;
    if (length <= kLengthGuard || !RangeInsideFile(storedAt, 3, length) || !RangeInsideFile(cutAt, 0, length))
        return RemovalOutcome::LeftAlone;
    uint8_t stored[3];
    if (!ReadStoredBytes(storedAt, stored, 3)) return RemovalOutcome::LeftAlone;
    for (uint8_t index = 0; index < 3; ++index) HeaderBuffer[index] = static_cast<uint8_t>(stored[index] ^ key);
    return RewriteStartAndCut(HeaderBuffer, 3, cutAt);
}

bool HeaderStartsWith(const uint8_t* bytes, uint8_t count) {
    for (uint8_t index = 0; index < count; ++index)
        if (HeaderBuffer[index] != bytes[index]) return false;
    return true;
}

}  // namespace

void CheckAntiWin() {
    uint8_t key = static_cast<uint8_t>(HeaderBuffer[0x03] - 1);
    if (!EntryBufferMatches(kAntiWin)) return;
    if (ReportFinding("AntiWin"_cp, " -- AntiWin vírus! "_cp) == RemovalGate::ReportOnly) return;
    int32_t examinationPosition = static_cast<int32_t>(ScannedFilePosition());
    if (!OpenForRemoval(kAntiWin)) return;
    FinishRemoval(RemoveAntiWin(examinationPosition, key), " == AntiWin kiirtva..."_cp);
}

// The repair writes the start that WIN.COM of version 3.1 has; the file
// keeps its length.  The header buffer then holds the new short jump, which
// file examination follows to the program's entry point.
void RepairWinCom() {
    if (!HeaderStartsWith(kResetJump, sizeof kResetJump)) {
        ScreenChannel.EndLine();
        return;
    }
    ReportChannel.Write(" -- Az AntiWin véglegesen tönkretette a WIN.COM-ot! "_cp);
    ++ScanTotals.Infected;
    BeginFinding("AntiWin (WIN.COM)"_cp);
    if (!ScanOptions.Kill) {
        TellFinding(InfectionAction::NotAsked);
        ReportChannel.WriteLine(CannotWriteText());
        return;
    }
    if (!OpenForRemoval(kWinComDamage)) return;
    for (uint8_t index = 0; index < sizeof kWinComStart; ++index) HeaderBuffer[index] = kWinComStart[index];
    RemovalOutcome outcome = RewriteStart(HeaderBuffer, sizeof kWinComStart);
    if (outcome != RemovalOutcome::Removed) {
        // Examination must not follow a jump the file does not hold.
        for (uint8_t index = 0; index < sizeof kResetJump; ++index) HeaderBuffer[index] = kResetJump[index];
        FinishRemoval(outcome, TextView{});
        return;
    }
    ReportChannel.EndLine();
    FinishRemoval(RemovalOutcome::Removed, " == A WIN.COM-ot megpróbáltam kijavítani...(?) (Csak 3.1-hez jó!)"_cp);
}
