#include "viruses/RemovalFrame.h"

#include "app/Options.h"
#include "app/Run.h"
#include "base/Cp437.h"
#include "console/Channels.h"
#include "platform/Platform.h"
#include "scan/ScannedFile.h"

uint16_t SavedAttributes;
uint32_t SavedTimeStamp;

namespace {

// Whether the saved values were read from the file under removal: a file is
// never given a date, time or attributes that were not its own.
struct SavedStampsRecord {
    bool SavedStampsAttributesRead;
    bool SavedStampsTimeRead;
};
SavedStampsRecord SavedStamps;

}  // namespace

TextView CannotWriteText() { return " Nem tudom írni a file-t!!!"_cp; }

bool EntryBufferMatches(const VirusPattern& pattern) {
    for (uint8_t index = 0; index < pattern.VirusPatternLength; ++index)
        if (EntryBuffer[pattern.VirusPatternOffset + index] != pattern.VirusPatternBytes[index]) return false;
    return true;
}

RemovalGate ReportFinding(TextView findingText) {
    ReportChannel.Write(findingText);
    ++ScanTotals.Infected;
    if (ScanOptions.Kill) return RemovalGate::Remove;
    ReportChannel.EndLine();
    return RemovalGate::ReportOnly;
}

bool MakeWritable() {
    FileOpenMode = FileAccess::ReadWrite;
    uint16_t attributes = 0;
    SavedStamps.SavedStampsAttributesRead = !Failed(Dos().GetAttributes(ScannedFileName(), attributes));
    SavedAttributes = SavedStamps.SavedStampsAttributesRead ? attributes : 0;
    if (!SavedStamps.SavedStampsAttributesRead) return false;
    return !Failed(Dos().SetAttributes(ScannedFileName(), FileAttribute::Archive));
}

void SaveTimeStamp() {
    uint32_t stamp = 0;
    SavedStamps.SavedStampsTimeRead = !Failed(Dos().GetTimeStamp(ScannedFileHandle(), stamp));
    SavedTimeStamp = SavedStamps.SavedStampsTimeRead ? stamp : 0;
}

// The date and time go onto a fresh handle on which nothing was written,
// closed at once; the attributes only after that close.
void RestoreStamps() {
    CloseScannedFileIfOpen();
    if (SavedStamps.SavedStampsTimeRead && !Failed(ReopenScannedFile())) {
        IgnoreResult(Dos().SetTimeStamp(ScannedFileHandle(), SavedTimeStamp));
        CloseScannedFileIfOpen();
    }
    if (SavedStamps.SavedStampsAttributesRead) IgnoreResult(Dos().SetAttributes(ScannedFileName(), SavedAttributes));
    FileOpenMode = FileAccess::ReadOnly;
    IgnoreResult(ReopenScannedFile());
    SavedStamps = SavedStampsRecord{};
}

bool OpenForRemoval() {
    SavedStamps = SavedStampsRecord{};
    bool closed = !Failed(CloseScannedFile());
    if (!closed || !MakeWritable()) {
        ReportChannel.WriteLine(CannotWriteText());
        // Attributes that were read are put back; the file stays closed.
        if (SavedStamps.SavedStampsAttributesRead)
            IgnoreResult(Dos().SetAttributes(ScannedFileName(), SavedAttributes));
        FileOpenMode = FileAccess::ReadOnly;
        SavedStamps = SavedStampsRecord{};
        return false;
    }
    if (Failed(ReopenScannedFile())) {
        FinishRemoval(RemovalOutcome::WriteFailed, TextView{});
        return false;
    }
    SaveTimeStamp();
    return true;
}

int32_t CurrentFileLength() { return static_cast<int32_t>(MeasureScannedFile()); }

bool RangeInsideFile(int32_t position, int32_t count, int32_t length) {
    return position >= 0 && count >= 0 && length >= 0 && position <= length && count <= length - position;
}

bool ReadStoredBytes(int32_t position, uint8_t* buffer, uint8_t count) {
    if (position < 0 || Failed(SeekScannedFile(static_cast<uint32_t>(position)))) return false;
    for (uint8_t index = 0; index < count; ++index)
        if (!ReadScannedByte(buffer[index])) return false;
    return true;
}

bool WriteAtStart(const uint8_t* buffer, uint8_t count) {
    if (Failed(SeekScannedFile(0))) return false;
    for (uint8_t index = 0; index < count; ++index)
        if (!WriteScannedByte(buffer[index])) return false;
    return true;
}

bool CutFileAt(int32_t position) {
    if (position < 0 || Failed(SeekScannedFile(static_cast<uint32_t>(position)))) return false;
    // A write of no bytes makes the current position the file's length.
    static const uint8_t kNothing = 0;
    uint16_t written = 0;
    return !Failed(Dos().WriteFile(ScannedFileHandle(), &kNothing, 0, written));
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
    case RemovalOutcome::LeftAlone:
        ReportChannel.EndLine();
        break;
    }
    RestoreStamps();
}
