#include "viruses/RemovalFrame.h"

#include "base/Cp437.h"
#include "console/Channels.h"
#include "platform/HeldEnds.h"
#include "platform/Platform.h"
#include "scan/RunState.h"
#include "scan/ScannedFile.h"

uint16_t SavedAttributes;
uint32_t SavedTimeStamp;

namespace {

// Whether the saved values were read from the file under removal: a file is
// never given a date, time or attributes that were not its own.  A file
// written to without its time saved cannot get its date back.
struct SavedStampsRecord {
    bool SavedStampsAttributesRead;
    bool SavedStampsTimeRead;
    bool SavedStampsFileWritten;
};
SavedStampsRecord SavedStamps;

TextView FindingVirus;

InfectionAction ActionOf(RemovalOutcome outcome) {
    switch (outcome) {
    case RemovalOutcome::Removed: return InfectionAction::Removed;
    case RemovalOutcome::WriteFailed: return InfectionAction::NotWritten;
    case RemovalOutcome::StartNotPutBack: return InfectionAction::HalfDone;
    case RemovalOutcome::LeftAlone: break;
    }
    return InfectionAction::LeftAlone;
}

// A removal left half done: neither the infected file nor the clean one.
TextView StartNotPutBackText() { return " Félbemaradt, a file sérült lehet!!!"_cp; }
TextView StampsNotRestoredText() { return "  A file dátumát vagy attribútumait nem tudtam visszaállítani."_cp; }

// One request for the whole start: DOS writes it or fails it as a whole,
// and a program stopped around it leaves no mix of old and new bytes.
[[nodiscard]] bool WriteAtStart(const uint8_t* buffer, uint8_t count) {
    if (Failed(SeekScannedFile(0))) return false;
    SavedStamps.SavedStampsFileWritten = true;
    uint16_t written = 0;
    return !Failed(Dos().WriteFile(ScannedFileHandle(), buffer, count, written)) && written == count;
}

// The open file's length by a seek to its end (function 42h from the
// end); false when DOS gives none.
[[nodiscard]] bool MeasureOpenFile(uint32_t& length) {
    return !Failed(Dos().SeekFile(ScannedFileHandle(), SeekOrigin::End, 0, length));
}

// The file measures another length than the examined one: a cut went part
// of the way or all of it.  A length that cannot be measured says nothing.
[[nodiscard]] bool ScannedFileIsCutShort() {
    uint32_t length = 0;
    return MeasureOpenFile(length) && length != NotedLength();
}

enum class CutPlan : uint8_t { Cut, KeepLength };

RemovalOutcome RewriteStartWith(const uint8_t* start, uint8_t count, CutPlan plan, int32_t cutAt) {
    // The start written back on failure is the one examination read.
    if (count > NotedFirstByteCount()) return RemovalOutcome::LeftAlone;
    if (WriteAtStart(start, count) && (plan == CutPlan::KeepLength || CutFileAt(cutAt))) return RemovalOutcome::Removed;
    // What the file holds afterwards decides, not what the calls answered:
    // a write that failed may have written nothing.  The examined start
    // goes back only onto the whole examined file: it leads into the virus's
    // body, and on a file cut short that body is gone, where the restored
    // start still runs the program as it was.
    if (!ScannedFileIsCutShort()) (void)WriteAtStart(NotedFirstBytes(), count);
    return ScannedFileHoldsTheNotedBytes() ? RemovalOutcome::WriteFailed : RemovalOutcome::StartNotPutBack;
}

// The last step of every removal, once the file has all it gets back.  The
// hold is given up before the finding is told: the platform may look up
// where the file lies to tell it, and on the host that takes descriptors
// the hold would otherwise keep.
void EndRemoval(InfectionAction action, bool stampsKept) {
    ReleaseExaminedFile();
    TellFinding(action, stampsKept);
    ReleaseEnds();
}

// Ends a removal that could not begin: the file was never written.
void AbandonRemoval() {
    ReportChannel.WriteLine(CannotWriteText());
    // Attributes that were read are put back, on the examined file only;
    // the file stays closed.
    bool stampsKept =
        !SavedStamps.SavedStampsAttributesRead || !Failed(SetExaminedFileAttributes(SavedAttributes));
    if (!stampsKept) ReportChannel.WriteLine(StampsNotRestoredText());
    FileOpenMode = FileAccess::ReadOnly;
    SavedStamps = SavedStampsRecord{};
    EndRemoval(InfectionAction::NotWritten, stampsKept);
}

// The date and time, on a fresh handle of the changed file itself; DOS
// writes them into the directory entry at the close.
[[nodiscard]] bool RestoreTimeStamp(bool& sameFile) {
    sameFile = true;
    if (Failed(ReopenScannedFile())) return false;
    if (!ScannedFileIsTheNotedOne()) {
        sameFile = false;
        CloseScannedFileIfOpen();
        return false;
    }
    bool set = !Failed(Dos().SetTimeStamp(ScannedFileHandle(), SavedTimeStamp));
    bool closed = !Failed(CloseScannedFile());
    CloseScannedFileIfOpen();
    return set && closed;
}

}  // namespace

TextView CannotWriteText() { return " Nem tudom írni a file-t!!!"_cp; }

bool EntryBufferMatches(const VirusPattern& pattern) {
    for (uint8_t index = 0; index < pattern.VirusPatternLength; ++index)
        if (EntryBuffer[pattern.VirusPatternOffset + index] != pattern.VirusPatternBytes[index]) return false;
    return true;
}

RemovalGate ReportFinding(TextView virusName, TextView findingText) {
    ReportChannel.Write(findingText);
    ++ScanTotals.Infected;
    BeginFinding(virusName);
    if (ScanOptions.Kill) return RemovalGate::Remove;
    ReportChannel.EndLine();
    TellFinding(InfectionAction::NotAsked);
    return RemovalGate::ReportOnly;
}

void BeginFinding(TextView virusName) { FindingVirus = virusName; }

void TellFinding(InfectionAction action, bool stampsKept) {
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::Infection;
    event.ScanEventFile = ScannedFileName();
    event.ScanEventText = FindingVirus;
    event.ScanEventAction = action;
    event.ScanEventStampsKept = stampsKept;
    TellScanEvent(event);
}

// By name, as DOS has it, but only while the name leads to the examined
// file: a file renamed into its place keeps its own attributes.
bool MakeWritable() {
    FileOpenMode = FileAccess::ReadWrite;
    uint16_t attributes = 0;
    SavedStamps.SavedStampsAttributesRead = !Failed(GetExaminedFileAttributes(attributes));
    SavedAttributes = SavedStamps.SavedStampsAttributesRead ? attributes : 0;
    if (!SavedStamps.SavedStampsAttributesRead) return false;
    return !Failed(SetExaminedFileAttributes(FileAttribute::Archive));
}

void SaveTimeStamp() {
    uint32_t stamp = 0;
    SavedStamps.SavedStampsTimeRead = !Failed(Dos().GetTimeStamp(ScannedFileHandle(), stamp));
    SavedTimeStamp = SavedStamps.SavedStampsTimeRead ? stamp : 0;
}

// The date and time go onto a fresh handle on which nothing was written,
// closed at once; the attributes only after that close.  A file that is no
// longer the one changed (another was put under its name meanwhile) gets
// neither.
bool RestoreStamps() {
    CloseScannedFileIfOpen();
    bool restored = !SavedStamps.SavedStampsFileWritten;
    bool sameFile = true;
    if (SavedStamps.SavedStampsTimeRead) restored = RestoreTimeStamp(sameFile);
    if (SavedStamps.SavedStampsAttributesRead) {
        bool attributesSet = sameFile && !Failed(SetExaminedFileAttributes(SavedAttributes));
        restored = restored && attributesSet;
    }
    FileOpenMode = FileAccess::ReadOnly;
    IgnoreResult(ReopenScannedFile());
    SavedStamps = SavedStampsRecord{};
    return restored;
}

bool OpenForRemoval(const VirusPattern& pattern) {
    HoldEnds();
    SavedStamps = SavedStampsRecord{};
    NoteIdentityOfExaminedFile();
    // Another run of the program in the middle of a removal of this file
    // keeps it; this one changes nothing of it, not its attributes either,
    // which that run is about to put back.
    if (Failed(HoldExaminedFile())) {
        CloseScannedFileIfOpen();
        AbandonRemoval();
        return false;
    }
    bool closed = !Failed(CloseScannedFile());
    if (!closed || !MakeWritable()) {
        AbandonRemoval();
        return false;
    }
    if (Failed(ReopenScannedFile())) {
        FinishRemoval(RemovalOutcome::WriteFailed, TextView{});
        return false;
    }
    // Another file under the examined one's name is not written to; it
    // gets back the attributes MakeWritable read from it.
    if (!ScannedFileIsTheNotedOne()) {
        CloseScannedFileIfOpen();
        AbandonRemoval();
        return false;
    }
    SaveTimeStamp();
    // What examination read may be gone since (an earlier removal of this
    // examination cut it off): the virus is removed only where it still is.
    if (!EntryBytesStillInFile(pattern.VirusPatternOffset, pattern.VirusPatternBytes, pattern.VirusPatternLength)) {
        FinishRemoval(RemovalOutcome::LeftAlone, TextView{});
        return false;
    }
    return true;
}

bool EntryBytesStillInFile(uint16_t offset, const uint8_t* bytes, uint8_t count) {
    if (count == 0) return true;
    uint8_t found[kEntrySize];
    if (count > kEntrySize - offset) return false;
    if (!ReadStoredBytes(static_cast<int32_t>(EntryOffset + offset), found, count)) return false;
    for (uint8_t index = 0; index < count; ++index)
        if (found[index] != bytes[index]) return false;
    return true;
}

int32_t CurrentFileLength() { return static_cast<int32_t>(MeasureScannedFile()); }

bool RangeInsideFile(int32_t position, int32_t count, int32_t length) {
    return position >= 0 && count >= 0 && length >= 0 && position <= length && count <= length - position;
}

bool ReadStoredBytes(int32_t position, uint8_t* buffer, uint8_t count) {
    if (position < 0 || Failed(SeekScannedFile(static_cast<uint32_t>(position)))) return false;
    return ReadScannedBytes(buffer, count) == count;
}

RemovalOutcome RewriteStartAndCut(const uint8_t* start, uint8_t count, int32_t cutAt) {
    return RewriteStartWith(start, count, CutPlan::Cut, cutAt);
}

RemovalOutcome RewriteStart(const uint8_t* start, uint8_t count) {
    return RewriteStartWith(start, count, CutPlan::KeepLength, 0);
}

bool CutFileAt(int32_t position) {
    if (position < 0 || Failed(SeekScannedFile(static_cast<uint32_t>(position)))) return false;
    SavedStamps.SavedStampsFileWritten = true;
    // A write of no bytes makes the current position the file's length.
    // Not every driver does it: one may take the write for nothing to do
    // and answer success (an emulator's FAT image drive does), so the cut
    // is proven by the length the file has afterwards.
    static const uint8_t kNothing = 0;
    uint16_t written = 0;
    if (Failed(Dos().WriteFile(ScannedFileHandle(), &kNothing, 0, written))) return false;
    uint32_t length = 0;
    return MeasureOpenFile(length) && length == static_cast<uint32_t>(position);
}

void FinishRemoval(RemovalOutcome outcome, TextView successText) {
    switch (outcome) {
    case RemovalOutcome::Removed:
        ReportChannel.WriteLine(successText);
        ++ScanTotals.Removed;
        break;
    case RemovalOutcome::WriteFailed:
        ReportChannel.WriteLine(CannotWriteText());
        break;
    case RemovalOutcome::StartNotPutBack:
        ReportChannel.WriteLine(StartNotPutBackText());
        break;
    case RemovalOutcome::LeftAlone:
        ReportChannel.EndLine();
        break;
    }
    // The file as it now is: what the stamps go back onto, and what a later
    // removal of the same examination must find.
    if (ScannedFileIsOpen()) NoteChangedFile();
    bool stampsKept = RestoreStamps();
    if (!stampsKept) ReportChannel.WriteLine(StampsNotRestoredText());
    EndRemoval(ActionOf(outcome), stampsKept);
}
