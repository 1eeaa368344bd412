#include "scan/Walk.h"

#include "base/Cp437.h"
#include "console/Channels.h"
#include "platform/Platform.h"
#include "platform/ScanEvents.h"
#include "scan/FileExamination.h"
#include "scan/RunState.h"

Text<kCurrentPathLimit> CurrentPath;
Text<128> CurrentFileName;
uint8_t DirectoryDepth;

namespace {

constexpr uint8_t kDepthLimit = 16;
constexpr uint8_t kSubdirectoryMask = FileAttribute::Directory;
constexpr uint8_t kFileMask = FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::System |
                              FileAttribute::Archive;

void FormSearchPattern(Text<kCurrentPathLimit + 4>& pattern) {
    pattern.Assign(CurrentPath);
    pattern.Append("\\*.*"_cp);
}

// The extension from the name's first dot, at most four characters, padded
// with "+" to four: it can only match a whole entry of the list.  The list
// holds its entries as groups of four from its start, a dot and three
// characters each, so the probe is held against each group in turn.
bool IsPicked(TextView name) {
    if (ScanOptions.All) return true;
    Text<4> probe;
    uint16_t dot = 0;
    while (dot < name.Length && name[dot] != '.') ++dot;
    if (dot < name.Length) probe.Append(name.Slice(dot, 4));
    probe.Append("++++"_cp);
    uint32_t wanted = 0;
    __builtin_memcpy(&wanted, probe.View().Data, 4);
    TextView list = ExtensionList.View();
    for (uint16_t group = 0; group + 4 <= list.Length; group = static_cast<uint16_t>(group + 4)) {
        uint32_t entry = 0;
        __builtin_memcpy(&entry, list.Data + group, 4);
        if (entry == wanted) return true;
    }
    return false;
}

// Each write of the running name is tested for a pending report failure.
void ShowRunningName(TextView name) {
    WriteLineClearingBlanks();
    EndRunOnPendingOutputFailure();
    Screen().MoveCursor(1, Screen().CursorRow());
    ScreenChannel.Write(name);
    EndRunOnPendingOutputFailure();
}

#ifdef TUBRAN_WITHOUT_READING_GAPS
// A build whose platform reads every directory whole (the DOS program).
inline void SayWhenReadInPart() {}
#else
// Why a directory was read only in part, by ReadingGap.
constexpr TextView kReadingGapTexts[] = {
    TextView{},
    "túl sok bejegyzés"_cp,
    "túl mély katalógusszint"_cp,
    "túl mélyen egymásba csomagolva"_cp,
    "túl sok kicsomagolás"_cp,
    "sérült"_cp,
    "túl nagy file van benne"_cp,
    "kevés a hely a kicsomagoláshoz"_cp,
};
static_assert(sizeof kReadingGapTexts / sizeof kReadingGapTexts[0] ==
              static_cast<size_t>(ReadingGap::TemporarySpace) + 1);

void WriteReadingGapNote(TextChannel& channel, ReadingGap gap) {
    channel.Write(" ** Csak részben olvasható: "_cp);
    channel.Write(kReadingGapTexts[static_cast<uint8_t>(gap)]);
    channel.WriteLine("!"_cp);
}

// A directory the platform could read only in part (on the host, an
// archive or disk image that stands as a directory) is said where the walk
// leaves it: its name as a file's is shown and why, on a row that the next
// name does not cover, and with /REPORT in the report as an examined file's
// name and note.  The root of the current drive, an empty path, is named
// by its drive.
void SayWhenReadInPart() {
    ReadingGap gap = Dos().ReadingGapOfDirectory(CurrentPath);
    if (gap == ReadingGap::None) return;
    Text<kCurrentPathLimit> name;
    name.Assign(CurrentPath);
    if (name.IsEmpty()) {
        name.Append(static_cast<uint8_t>('A' + Dos().CurrentDrive()));
        name.Append(static_cast<uint8_t>(':'));
    }
    ShowRunningName(name);
    WriteReadingGapNote(ScreenChannel, gap);
    if (ScanOptions.Report) {
        ReportChannel.WriteLine(name);
        WriteReadingGapNote(ReportChannel, gap);
    }
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::Incomplete;
    event.ScanEventFile = name;
    event.ScanEventGap = gap;
    TellScanEvent(event);
}
#endif

void ScanDirectoryFiles() {
    Text<kCurrentPathLimit + 4> pattern;
    FormSearchPattern(pattern);
    SearchRecord record;
    // Error 18 ends the listing; any other error ends it as well, and no
    // entry the search did not deliver is acted on.
    for (DosError error = Dos().FindFirst(record, pattern, kFileMask, SearchUse::NamesOnly); !Failed(error);
         error = Dos().FindNext(record)) {
        ++ScanTotals.FilesSeen;
        TextView name = record.Name();
        // Only a picked file's whole name is ever shown or used.
        if (IsPicked(name)) {
            CurrentFileName.Assign(CurrentPath);
            CurrentFileName.Append(static_cast<uint8_t>('\\'));
            CurrentFileName.Append(name);
            ShowRunningName(CurrentFileName);
            ExamineFile(CurrentFileName);
        }
        Screen().MoveCursor(1, Screen().CursorRow());
    }
}

bool IsWalkedSubdirectory(const SearchRecord& record) {
    return record.SearchRecordAttribute == FileAttribute::Directory && record.SearchRecordName[0] != '.';
}

#ifdef TUBRAN_WITHOUT_SCAN_EVENTS
// A build in which nothing listens (the DOS program): the walk passes such
// subdirectories by in silence.
inline void TellNotEntered(TextView, WalkSkip) {}
inline void TellSubdirectoriesBeyondDepth() {}
#else
// The subdirectory's whole path, which may be longer than the walk's.
void TellNotEntered(TextView name, WalkSkip skip) {
    Text<kCurrentPathLimit + 1 + 12> path;
    path.Assign(CurrentPath);
    path.Append(static_cast<uint8_t>('\\'));
    path.Append(name);
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::NotEntered;
    event.ScanEventFile = path;
    event.ScanEventSkip = skip;
    TellScanEvent(event);
}

// At the depth limit the walk lists no subdirectory; the platform is told
// of each one, by a search of its own, so that what lies below is not
// passed over unsaid.
void TellSubdirectoriesBeyondDepth() {
    Text<kCurrentPathLimit + 4> pattern;
    FormSearchPattern(pattern);
    SearchRecord record;
    for (DosError error = Dos().FindFirst(record, pattern, kSubdirectoryMask, SearchUse::Subdirectories);
         !Failed(error); error = Dos().FindNext(record))
        if (IsWalkedSubdirectory(record)) TellNotEntered(record.Name(), WalkSkip::DepthLimit);
}
#endif

}  // namespace

void WalkDirectory() {
    ScanDirectoryFiles();
    ++DirectoryDepth;
    Text<kCurrentPathLimit + 4> pattern;
    FormSearchPattern(pattern);
    SearchRecord record;
    for (DosError error = Dos().FindFirst(record, pattern, kSubdirectoryMask, SearchUse::Subdirectories);
         DirectoryDepth < kDepthLimit && !Failed(error); error = Dos().FindNext(record)) {
        if (!IsWalkedSubdirectory(record)) continue;
        TextView name = record.Name();
        // A subdirectory whose path would not fit is skipped: cutting it
        // would walk the parent again and lose the parent's path.
        if (CurrentPath.Length() + 1 + name.Length > kCurrentPathLimit) {
            TellNotEntered(name, WalkSkip::PathLength);
            continue;
        }
        uint16_t parentLength = CurrentPath.Length();
        CurrentPath.Append(static_cast<uint8_t>('\\'));
        CurrentPath.Append(name);
        WalkDirectory();
        --DirectoryDepth;
        CurrentPath.CutTo(parentLength);
    }
    if (DirectoryDepth >= kDepthLimit) TellSubdirectoriesBeyondDepth();
    SayWhenReadInPart();
}
