#include "app/Run.h"

#include "app/Options.h"
#include "app/Screens.h"
#include "app/SelfCheck.h"
#include "base/Cp437.h"
#include "console/Channels.h"
#include "console/CriticalErrorPrompt.h"
#include "console/Keys.h"
#include "integrity/BaitTests.h"
#include "integrity/MemoryScan.h"
#include "integrity/VectorChecks.h"
#include "platform/Platform.h"
#include "platform/ScanEvents.h"
#include "scan/DriveClasses.h"
#include "scan/RunState.h"
#include "scan/Walk.h"

namespace {

[[noreturn]] void EndRun(uint8_t exitCode) {
    Dos().EndProgram(exitCode);
    __builtin_unreachable();
}

void ClearWholeScreen() {
    Screen().SetWindow(1, 1, 80, 25);
    Screen().ClearWindow();
}

void WarnOfOldDos() {
    if (Dos().MajorVersion() >= 3) return;
    ScreenChannel.Write(static_cast<uint8_t>(7));
    ScreenChannel.WriteLine("Sajnos, ez a DOS verzió túl régi nekem. Használj újabbat...(>=3.0)"_cp);
}

[[nodiscard]] bool AskedForHelp() {
    return OptionPresent("/?"_cp) || OptionPresent("/HELP"_cp) || OptionPresent("/H"_cp);
}

void CheckMemory() {
    if (OptionPresent("/NOMEM"_cp)) {
        ScreenChannel.WriteLine("/NOMEM: Vigyázat! Ha aktív vírus van a memóriában, a vizsgált file-ok"_cp);
        ScreenChannel.WriteLine("is megfertőződhetnek! Csak akkor használd, ha biztos vagy a dolgodban!"_cp);
        ScreenChannel.EndLine();
        Screen().Wait(1000);
        return;
    }
    ScanMemory(MemoryFindings);
    if (MemoryFindings[kDir2FatFinding] != 0) {
        ScreenChannel.EndLine();
        ScreenChannel.WriteLine("Nem tudom folytatni a keresést. Először irtsd ki valamivel a D2 vírust!"_cp);
        ScreenChannel.EndLine();
        EndRun(ExitCode::Stopped);
    }
}

void RunBaitTests() {
    if (ScanOptions.NoWriteTest) return;
    if (BaitTestExe()) AskToContinue();
    if (BaitTestCom()) {
        AskToContinue();
        Screen().Wait(1000);
    }
}

// Takes back the empty row under the memory verdict and the first bait-test
// line of a run in which every check passed.
void TakeBackCheckRows() { TakeBackRows(3, 2); }

void SetUpScanWindow() {
    Screen().SetWindow(1, 14, 80, 25);
    Screen().ClearWindow();
}

// The report is opened once the scan window is set up: the notice that it
// cannot be created then stands on the window's first row, where the
// window's clear no longer wipes it.
void SetUpScanWindowAndReport() {
    SetUpScanWindow();
    OpenRunReport();
}

void WipeLastFileName() {
    Screen().MoveCursor(1, Screen().CursorRow());
    WriteLineClearingBlanks();
    ScreenChannel.EndLine();
}

// The drive a path names before its colon, 1 for A:; 0 when it names none
// or no valid letter.
uint8_t DriveNamedBy(TextView path) {
    if (path.Length < 2 || path[1] != ':') return 0;
    uint8_t letter = path[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<uint8_t>(letter - 32);
    if (letter < 'A' || letter > 'Z') return 0;
    return static_cast<uint8_t>(letter - 'A' + 1);
}

// Changes to `path` as the path test of the scan needs it: an empty path
// changes nothing; "X:" must make drive X current; more after the colon
// goes to DOS as one path.
[[nodiscard]] DosError ChangeToPath(TextView path) {
    if (path.IsEmpty()) return DosError::None;
    uint16_t rest = 0;
    if (path.Length >= 2 && path[1] == ':') {
        uint8_t named = DriveNamedBy(path);
        if (named == 0) return DosError::InvalidDrive;
        uint8_t drive = static_cast<uint8_t>(named - 1);
        Dos().SelectDrive(drive);
        if (Dos().CurrentDrive() != drive) return DosError::InvalidDrive;
        rest = 2;
    }
    if (path.Length == rest) return DosError::None;
    return Dos().ChangeDirectory(path);
}

// `drive` (1 for A:, 0 for the current drive) and its current directory as
// one path, "D:\SUB"; false, with the drive's root, when DOS does not
// know the drive.
[[nodiscard]] bool SaveDirectoryOfDrive(uint8_t drive, Text<128>& saved) {
    Text<64> directory;
    bool known = !Failed(Dos().GetCurrentDirectory(drive, directory));
    if (!known) directory.Clear();
    saved.Clear();
    saved.Append(static_cast<uint8_t>('A' + (drive == 0 ? Dos().CurrentDrive() : drive - 1)));
    saved.Append(":\\"_cp);
    saved.Append(directory);
    return known;
}

// Where the drives stood before the path test: the current drive with its
// directory, and the directory of the other drive that the path names
// (empty when it names none or the current one).
struct SavedDirectoriesRecord {
    Text<128> SavedDirectoriesOfCurrentDrive;
    Text<128> SavedDirectoriesOfNamedDrive;
};

void SaveDirectories(TextView path, SavedDirectoriesRecord& saved) {
    (void)SaveDirectoryOfDrive(0, saved.SavedDirectoriesOfCurrentDrive);
    saved.SavedDirectoriesOfNamedDrive.Clear();
    uint8_t named = DriveNamedBy(path);
    if (named == 0 || named == Dos().CurrentDrive() + 1) return;
    if (!SaveDirectoryOfDrive(named, saved.SavedDirectoriesOfNamedDrive)) saved.SavedDirectoriesOfNamedDrive.Clear();
}

// The path test moves the directory of the drive it names, and a relative
// path is taken from where that drive stands: left at \SUB after testing
// "D:SUB", drive D: would make the walk look for D:\SUB\SUB.  The named
// drive gets its directory back first, as a full path that leaves the
// current drive alone; then the current drive is made current again in
// its own directory.
void RestoreDirectories(const SavedDirectoriesRecord& saved) {
    if (!saved.SavedDirectoriesOfNamedDrive.IsEmpty())
        IgnoreResult(Dos().ChangeDirectory(saved.SavedDirectoriesOfNamedDrive));
    IgnoreResult(ChangeToPath(saved.SavedDirectoriesOfCurrentDrive));
}

// A trailing backslash names the same directory: the walk appends its own
// backslash, so "C:\" walks C: and "C:\DOS\" walks C:\DOS.
void SetCurrentPathFromFirstWord() {
    TextView word = CommandLineWord(0);
    CurrentPath.Assign(word);
    if (!CurrentPath.IsEmpty() && CurrentPath[0] == '/') CurrentPath.Clear();
    while (!CurrentPath.IsEmpty() && CurrentPath[CurrentPath.Length() - 1] == '\\')
        CurrentPath.CutTo(CurrentPath.Length() - 1);
}

// The platform learns of a totals line once it stands on the screen.
void TellTotalsShown() {
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::Totals;
    TellScanEvent(event);
}

void WriteTotalsTwiceWithReport(void (*writeTotals)(TextChannel&)) {
    writeTotals(ScreenChannel);
    TellTotalsShown();
    if (ScanOptions.Report) writeTotals(ReportChannel);
}

void WriteDriveTotalsTo(TextChannel& channel) {
    channel.Write("Ezen a lemezen: "_cp);
    channel.WriteUnsigned(ScanTotals.FilesSeen - ScanTotals.FilesAtDriveStart);
    channel.Write(", Összesen: "_cp);
    channel.WriteUnsigned(ScanTotals.FilesSeen);
    channel.Write(" file"_cp);
    channel.Write("  Gyanús: "_cp);
    channel.WriteUnsigned(ScanTotals.Suspicious);
    channel.Write(", Vírusos: "_cp);
    channel.WriteUnsigned(ScanTotals.Infected);
    channel.Write(", Kiirtva: "_cp);
    channel.WriteUnsigned(ScanTotals.Removed);
    channel.EndLine();
}

void WritePathTotalsTo(TextChannel& channel) {
    channel.Write("Gyanús: "_cp);
    channel.WriteUnsigned(ScanTotals.Suspicious);
    channel.Write(", Vírusos: "_cp);
    channel.WriteUnsigned(ScanTotals.Infected);
    channel.Write(", Kiirtva: "_cp);
    channel.WriteUnsigned(ScanTotals.Removed);
    channel.Write(", Ezen a lemezen: "_cp);
    channel.WriteUnsigned(ScanTotals.FilesAtDriveStart);
    channel.Write(", Összesen: "_cp);
    channel.WriteUnsigned(ScanTotals.FilesSeen);
    channel.Write(" file"_cp);
    channel.EndLine();
}

void ScanOneDrivePass(uint8_t driveLetter) {
    ScanTotals.FilesAtDriveStart = ScanTotals.FilesSeen;
    ScreenChannel.EndLine();
    CurrentPath.Clear();
    CurrentPath.Append(driveLetter);
    CurrentPath.Append(static_cast<uint8_t>(':'));
    ScreenChannel.Write(CurrentPath);
    ScreenChannel.WriteLine("\\ lemezegység vizsgálata:"_cp);
    if (ScanOptions.Report) {
        ReportChannel.Write(CurrentPath);
        ReportChannel.WriteLine("\\ lemezegység vizsgálata:"_cp);
    }
    ScreenChannel.EndLine();
    DirectoryDepth = 0;
    WalkDirectory();
    WipeLastFileName();
    WriteDriveTotals();
}

}  // namespace

void AskToContinue() {
    ScreenChannel.WriteLine("Ha folytatom, terjeszthetem a fertőzést. Folytassam? [Enter]-Igen, [Esc]-Nem"_cp);
    static constexpr uint8_t kKeys[] = {Key::Enter, Key::Escape};
    if (ReadOneOfKeys(TextView{kKeys, 2}) == Key::Escape) EndRun(ExitCode::Normal);
}

bool AskAnotherDisk(uint8_t driveLetter) {
    ScreenChannel.EndLine();
    ScreenChannel.Write("Újabb lemez vizsgálata a(z) "_cp);
    ScreenChannel.Write(driveLetter);
    ScreenChannel.WriteLine(": meghajtóban? [Space],[Enter]-Igen, [Esc]-Nem"_cp);
    static constexpr uint8_t kKeys[] = {Key::Space, Key::Enter, Key::Escape};
    return ReadOneOfKeys(TextView{kKeys, 3}) != Key::Escape;
}

void OpenRunReport() {
    ReportFileRequest request = ScanOptions.Report ? ReportFileRequest::Asked : ReportFileRequest::NotAsked;
    // Without a report file the run goes on as one without /REPORT: the
    // totals are written once, and the findings stand on the screen.
    ScanOptions.Report = OpenReportChannel(request, OptionString);
}

void WriteDriveTotals() { WriteTotalsTwiceWithReport(&WriteDriveTotalsTo); }
void WritePathTotals() { WriteTotalsTwiceWithReport(&WritePathTotalsTo); }

void ScanPath() {
    SetCurrentPathFromFirstWord();
    DirectoryDepth = 0;
    SetUpScanWindowAndReport();
    SavedDirectoriesRecord saved;
    SaveDirectories(CurrentPath, saved);
    if (Failed(ChangeToPath(CurrentPath))) {
        ScreenChannel.WriteLine("A megadott keresési útvonal vagy lemezazonosító nem elérhető!"_cp);
        RestoreDirectories(saved);
        EndRun(ExitCode::Stopped);
    }
    RestoreDirectories(saved);
    WalkDirectory();
    WipeLastFileName();
    ScanTotals.FilesAtDriveStart = ScanTotals.FilesSeen;
    WritePathTotals();
    CloseReportChannel();
}

void ScanDrives() {
    SetUpScanWindowAndReport();
    for (uint8_t drive = 1; drive <= kDriveCount; ++drive) {
        uint8_t classes = DriveClassTable[drive - 1];
        if ((classes & ScanOptions.DriveClassMask) == 0) continue;
        uint8_t driveLetter = static_cast<uint8_t>('@' + drive);
        bool manyDisks = ScanOptions.Many && (classes & DriveClass::Removable) != 0;
        bool again = false;
        do {
            ScanOneDrivePass(driveLetter);
            Screen().Wait(manyDisks ? 100 : 500);
            again = manyDisks && AskAnotherDisk(driveLetter);
            if (again) Screen().ClearWindow();
        } while (again);
    }
    CloseReportChannel();
}

void RunProgram() {
    ScanTotals = ScanTotalsRecord{};
    ResetOptions();
    ResetChannels();
    SplitCommandLine();
    ClearWholeScreen();
    WarnOfOldDos();
    Dos().HookCriticalErrors(&CriticalErrorHandler);
    RunSelfCheck();
    ClearWholeScreen();
    DrawLogo();
    WriteTitleLine();
    CheckVectors();
    BuildOptionString();
    if (OptionPresent("/!"_cp)) ReadParameterFile();
    if (AskedForHelp()) {
        ShowHelp();
        EndRun(ExitCode::Normal);
    }
    ScreenChannel.WriteLine("(/h:help)"_cp);
    if (OptionPresent("/STORY"_cp)) {
        ClearWholeScreen();
        DrawLogo();
        ShowStory();
        EndRun(ExitCode::Normal);
    }
    DecodeOptions();
    CheckMemory();
    RunBaitTests();
    TakeBackCheckRows();
    ClassifyDrives();
    if (ScanOptions.DriveClassMask == 0)
        ScanPath();
    else
        ScanDrives();
    // The last block of the report is written at the close: a failure
    // there must not end the run as a success.
    EndRunOnPendingOutputFailure();
    EndRun(ExitCode::Normal);
}
