// The run sequence over the fake machine: stages, prompts, exit codes.

#include "app/Run.h"

#include "console/Channels.h"
#include "scan/DriveClasses.h"
#include "scan/RunState.h"
#include "tests/unit/CoreTest.h"

namespace {

// The literals here are UTF-8. ScreenLines gives converted text that compares with them directly,
// while raw screen rows and raw output need Cp437ToUtf8 or Cp.
const char* const kPathError = "A megadott keresési útvonal vagy lemezazonosító nem elérhető!";
const char* const kGoOnQuestion =
    "Ha folytatom, terjeszthetem a fertőzést. Folytassam? [Enter]-Igen, [Esc]-Nem";

using RunTest = CoreTest;

TEST_F(RunTest, HelpWordsAnywhereShowOnlyTheHelpAndEndWithZero) {
    // The help switch is found as /H anywhere in the tail, in either case: inside the path
    // C:/HOME, at the start of /HELPME, and behind /STORY, which it overrides.
    for (const char* tail : {" /?", " /h", " /HELP", " /KILL /FULL /H", " /STORY /H", " C:/HOME", " /HELPME"}) {
        machine.Reset();
        dos().SetCommandTail(tail);
        FakeRunResult result = Run([] { RunProgram(); });
        EXPECT_TRUE(result.ProgramEnded);
        EXPECT_EQ(result.ExitCode, 0) << tail;
        EXPECT_FALSE(ScreenShows("(/h:help)")) << tail;
        // Three page breaks, nothing of the scan.
        std::vector<std::string> lines = ScreenLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Nyomj egy gombot..."), 3) << tail;
        EXPECT_FALSE(dos().Exists("C:\\TUBRAN.BAJ"));
    }
}

// Page three's 80-character line leaves an empty row under it; the final
// move of two rows up puts the cursor there, above the prompt on row 18.
TEST_F(RunTest, HelpEndsWithTheCursorOnTheEmptyRowAboveTheLastPrompt) {
    // One key for each of the three page breaks.
    console().QueueKeys("abc");
    FakeRunResult result = RunWithTail(" /h");
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(Cp437ToUtf8(console().RowText(18)), "Nyomj egy gombot...");
    EXPECT_EQ(console().RowText(17), "");
    // The line end after the prompt on row 18 takes the cursor to row 19, and two rows up from
    // there is 17.
    EXPECT_EQ(console().CursorRow(), 17);
    EXPECT_EQ(console().CursorColumn(), 1);
}

TEST_F(RunTest, StoryEndsTheRunAfterItsPagesWithZero) {
    // /REPORT is given to show that the story ends the run before the report would be created.
    FakeRunResult result = RunWithTail(" /STORY /REPORT");
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_TRUE(ScreenShows(" Andromeda 1.1 [Andro11]"));
    EXPECT_FALSE(dos().Exists("C:\\TUBRAN.BAJ"));
}

TEST_F(RunTest, OldDosRingsTheBellAndWarnsButTheRunGoesOn) {
    // Major version 2 lies below the 3.0 that the message asks for.
    dos().SetMajorVersion(2);
    FakeRunResult result = RunWithTail("");
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(console().BellCount(), 1);
    // The raw output is searched rather than the screen, because the run goes on and may clear or
    // scroll the warning away. That output is in the DOS code page, hence Cp.
    EXPECT_NE(console().Output().find(Cp("Sajnos, ez a DOS verzió túl régi nekem. Használj újabbat...(>=3.0)")),
              std::string::npos);
}

TEST_F(RunTest, PathScanWalksTheCurrentDriveAndEndsWithZero) {
    FakeRunResult result = RunWithTail(" /KILL");
    EXPECT_EQ(result.ExitCode, 0);
    // A path scan puts the findings first and the file counts last. A scan by drive class ends
    // with the two halves the other way round.
    EXPECT_EQ(ScreenLines().back(), "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 0, Összesen: 0 file");
}

// The path test changes the directory of the drive the path names; a
// relative path on another drive is taken from where that drive stood, and
// left there, D: would send the walk of "D:SUB" to D:\\WORK\\SUB\\SUB.  So
// both drives get their directories back and the current drive stays
// current.
TEST_F(RunTest, PathOnAnotherDriveIsOnlyTestedAndBothDrivesKeepTheirDirectories) {
    struct Case {
        const char* Tail;
        const char* Totals;
    };
    // D: holds one file in its root, one in SUB and one in DEEP, so WORK and SUB both give 2, DEEP
    // gives 1 and the whole drive 3. D:SUB is taken from D:'s current directory, \WORK. A bare D:
    // gives 3 and not 2, so it is walked from the root.
    const Case cases[] = {
        {" d:\\work", "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file"},
        {" D:SUB", "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file"},
        {" d:sub\\deep", "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file"},
        {" D:\\WORK\\SUB", "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file"},
        {" D:", "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 3, Összesen: 3 file"},
    };
    for (const Case& test : cases) {
        machine.Reset();
        dos().AddDrive('D');
        dos().AddDirectory("D:\\WORK\\SUB\\DEEP");
        dos().AddFile("D:\\ROOT.TXT", Bytes("r"));
        dos().AddFile("D:\\WORK\\SUB\\A.COM", Bytes("xx"));
        dos().AddFile("D:\\WORK\\SUB\\DEEP\\B.COM", Bytes("xx"));
        dos().AddDirectory("C:\\HOME");
        // Changing the directory on D: does not make D: the current drive, which the check of
        // CurrentDrive confirms before the run starts.
        ASSERT_FALSE(Failed(dos().ChangeDirectory(FakeText("D:\\WORK"))));
        ASSERT_FALSE(Failed(dos().ChangeDirectory(FakeText("C:\\HOME"))));
        // Current drives are numbered from 0, so C: is 2 here. GetCurrentDirectory numbers them
        // from 1, with 3 for C: and 4 for D:, and keeps 0 for the current drive.
        ASSERT_EQ(dos().CurrentDrive(), 2);
        FakeRunResult result = RunWithTail(test.Tail);
        EXPECT_EQ(result.ExitCode, 0) << test.Tail;
        EXPECT_EQ(ScreenLines().back(), test.Totals) << test.Tail;
        EXPECT_EQ(dos().CurrentDrive(), 2) << test.Tail;
        Text<64> directory;
        ASSERT_FALSE(Failed(dos().GetCurrentDirectory(4, directory)));
        // The directory comes back without drive letter or leading backslash.
        EXPECT_EQ(FakeString(directory), "WORK") << test.Tail;
        ASSERT_FALSE(Failed(dos().GetCurrentDirectory(3, directory)));
        EXPECT_EQ(FakeString(directory), "HOME") << test.Tail;
    }
}

TEST_F(RunTest, PathThatCannotBeEnteredRestoresTheDirectoryAndEndsWithOne) {
    dos().AddDrive('D');
    dos().AddDirectory("C:\\HOME");
    dos().AddFile("C:\\FILE.COM", Bytes("xx"));
    ASSERT_FALSE(Failed(dos().ChangeDirectory(FakeText("C:\\HOME"))));
    // The paths cover a missing directory, an absent drive with and without a directory, a file
    // where a directory is needed, a missing directory on another drive, and a drive name that is
    // no letter. The machine is not reset between them, so a directory left wrong by one path
    // would also show in the next round.
    for (const char* path : {" C:\\MISSING", " Q:", " Q:\\DOS", " C:\\FILE.COM", " D:\\NONE", " 1:"}) {
        FakeRunResult result = RunWithTail(path);
        EXPECT_EQ(result.ExitCode, 1) << path;
        EXPECT_EQ(ScreenLines().back(), kPathError) << path;
        EXPECT_EQ(dos().CurrentDrive(), 2) << path;
        Text<64> directory;
        ASSERT_FALSE(Failed(dos().GetCurrentDirectory(0, directory)));
        EXPECT_EQ(FakeString(directory), "HOME") << path;
    }
}

TEST_F(RunTest, DriveClassOptionIgnoresThePathAndScansOnlyThoseDrives) {
    dos().AddDrive('A', FakeDriveKind::Floppy);
    // As a path scan C:\MISSING would end with 1. With /FIX the path is not even tested, so the
    // run ends with 0 and without the error.
    FakeRunResult result = RunWithTail(" C:\\MISSING /FIX");
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_TRUE(ScreenShows("C:\\ lemezegység vizsgálata:"));
    // The diskette drive exists, so its missing line shows that /FIX passed over it.
    EXPECT_FALSE(ScreenShows("A:\\ lemezegység vizsgálata:"));
    EXPECT_FALSE(ScreenShows(kPathError));
    // A fixed drive is followed by a wait of half a second and no prompt.
    EXPECT_EQ(console().Waits().back(), 500);
}

TEST_F(RunTest, ManyWithoutADriveClassIsOnePathScan) {
    // With a diskette drive present there would be something to ask about. /MANY alone still
    // brings no prompt.
    dos().AddDrive('A', FakeDriveKind::Floppy);
    FakeRunResult result = RunWithTail(" /MANY");
    EXPECT_EQ(result.ExitCode, 0);
    for (const std::string& line : ScreenLines()) EXPECT_EQ(line.find("Újabb lemez"), std::string::npos);
}

TEST_F(RunTest, AnotherDiskPromptRepeatsTheRemovableDriveUntilEsc) {
    dos().AddDrive('A', FakeDriveKind::Floppy);
    dos().AddDrive('B', FakeDriveKind::Floppy);
    // Letters and an extended key whose scan code is 1Bh are ignored.
    console().QueueKeys("q");
    // 1Bh is also the character code of Esc. An extended key with that scan code must not be taken
    // for it, or the prompt would end before drive A: was scanned again.
    console().QueueExtendedKey(0x1B);
    // Enter repeats A: and Esc leaves it, then the space repeats B: and Esc leaves that. Both
    // drives are thus scanned twice and asked about twice.
    console().QueueKeys("\r\x1b \x1b");
    FakeRunResult result = RunWithTail(" /REM/MANY");
    EXPECT_EQ(result.ExitCode, 0);
    std::vector<std::string> lines = ScreenLines();
    auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(count("A:\\ lemezegység vizsgálata:"), 2);
    EXPECT_EQ(count("B:\\ lemezegység vizsgálata:"), 2);
    EXPECT_EQ(count("Újabb lemez vizsgálata a(z) A: meghajtóban? [Space],[Enter]-Igen, [Esc]-Nem"), 2);
    EXPECT_EQ(count("Újabb lemez vizsgálata a(z) B: meghajtóban? [Space],[Enter]-Igen, [Esc]-Nem"), 2);
    std::vector<uint16_t> waits = console().Waits();
    // One wait of 100 belongs to each of the four removable scans, where a fixed drive waits 500.
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 100), 4);
}

TEST_F(RunTest, GoOnQuestionIgnoresOtherKeysAndEscEndsTheRunWithZero) {
    // The space is no answer to this question, unlike at the prompt for another disk.
    console().QueueKeys("ab ");
    // 1Ch is the scan code of the Enter key, but as an extended key it must not count as Enter.
    console().QueueExtendedKey(0x1C);
    console().QueueKeys("\r\x1b");
    FakeRunResult first = Run([] { AskToContinue(); });
    EXPECT_FALSE(first.ProgramEnded);
    // The first question stops reading at Enter, so exactly the Esc is left for the second one.
    EXPECT_EQ(console().PendingKeys(), 1u);
    FakeRunResult second = Run([] { AskToContinue(); });
    EXPECT_TRUE(second.ProgramEnded);
    EXPECT_EQ(second.ExitCode, 0);
    std::vector<std::string> lines = ScreenLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kGoOnQuestion), 2);
}

TEST_F(RunTest, TotalsLinesWriteTheWholeRunsCountsInPlainDecimal) {
    FakeRunResult result = Run([] {
        ResetChannels();
        // The drive totals print the difference of the last two fields: 348 - 228 = 120 files on
        // this disk, 348 in all.
        ScanTotals = ScanTotalsRecord{0, 1, 1, 348, 228};
        WriteDriveTotals();
        // The path totals print the last field as it stands, so 7 stays 7. 4294967295 is the
        // largest 32-bit value and must not come out as a negative number.
        ScanTotals = ScanTotalsRecord{6, 2, 0, 4294967295u, 7};
        WritePathTotals();
    });
    EXPECT_FALSE(result.ProgramEnded);
    EXPECT_EQ(ScreenLines(), (std::vector<std::string>{
                                 "Ezen a lemezen: 120, Összesen: 348 file  Gyanús: 0, Vírusos: 1, Kiirtva: 1",
                                 "Gyanús: 6, Vírusos: 2, Kiirtva: 0, Ezen a lemezen: 7, Összesen: 4294967295 file",
                             }));
}

TEST_F(RunTest, CtrlBreakBeforeTheReportStageEndsWith255AndMakesNoReport) {
    dos().AddDrive('A', FakeDriveKind::Floppy);
    // The break is already waiting when the run starts, so it takes effect before the report stage
    // is reached.
    console().SetBreakPending();
    FakeRunResult early = RunWithTail(" /REPORT");
    EXPECT_EQ(early.ExitCode, 255);
    EXPECT_FALSE(dos().Exists("C:\\TUBRAN.BAJ"));
}

// The scan window's clear comes before the report is created: the notice
// that it cannot be stands on the window's first row and stays on the final
// screen, in both scan modes, after the memory scan and the bait tests.
TEST_F(RunTest, AReportThatCannotBeCreatedIsSaidOnTheScanWindowsFirstRowAndStays) {
    struct Case {
        const char* Tail;
        uint8_t TotalsRow;
        const char* Totals;
    };
    // The two rows stand for the two scan modes. They differ in the order of the totals line and
    // in the row it ends on.
    const Case cases[] = {
        {" /REPORT", 16, "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 0, Összesen: 0 file"},
        {" /REPORT /FIX", 19, "Ezen a lemezen: 0, Összesen: 0 file  Gyanús: 0, Vírusos: 0, Kiirtva: 0"},
    };
    for (const Case& test : cases) {
        machine.Reset();
        // The failure is tied to this one path, so the creation of other files during the run is
        // not refused.
        dos().FailNext(FakeOperation::CreateFile, DosError::AccessDenied, 1, "C:\\TUBRAN.BAJ");
        FakeRunResult result = RunWithTail(test.Tail);
        EXPECT_EQ(result.ExitCode, 0) << test.Tail;
        EXPECT_EQ(Cp437ToUtf8(console().RowText(14)), "A riportfile-t nem tudom létrehozni: C:\\TUBRAN.BAJ")
            << test.Tail;
        // The run goes on as one without /REPORT: the totals once, on the screen.
        EXPECT_EQ(Cp437ToUtf8(console().RowText(test.TotalsRow)), test.Totals) << test.Tail;
        std::vector<std::string> lines = ScreenLines();
        // A second copy of the totals would mean that the refused report was still being treated
        // as a channel of its own.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), test.Totals), 1) << test.Tail;
        EXPECT_FALSE(dos().Exists("C:\\TUBRAN.BAJ")) << test.Tail;
    }
}

// These tests call ClassifyDrives directly and read DriveClassTable, whose index is the drive
// letter less 'A'. The values checked are 10 for a diskette drive, 6 for the fixed drive C:, 5 for
// a network drive and 0 for no drive.
class DriveClassTest : public CoreTest {};

TEST_F(DriveClassTest, DevicesAnswersGiveTheClassBytes) {
    dos().AddDrive('A', FakeDriveKind::Floppy);
    dos().AddDrive('B', FakeDriveKind::Floppy);
    dos().AddDrive('N', FakeDriveKind::Network);
    dos().SetRemovableAnswer('E', DeviceControlAnswer{true, 0x0105});  // a low byte of 5: no drive
    FakeRunResult result = Run([] { ClassifyDrives(); });
    EXPECT_FALSE(result.ProgramEnded);
    EXPECT_EQ(DriveClassTable[0], 10);
    EXPECT_EQ(DriveClassTable[1], 10);
    EXPECT_EQ(DriveClassTable[2], 6);
    EXPECT_EQ(DriveClassTable[4], 0);
    // 'N' - 'A' is 13, which shows that letters far behind the last local drive are classified
    // too.
    EXPECT_EQ(DriveClassTable['N' - 'A'], 5);
    // Index 25 is Z, the last letter.
    EXPECT_EQ(DriveClassTable[25], 0);
}

TEST_F(DriveClassTest, OneDisketteDriveServingAAndBDropsB) {
    struct Case {
        DeviceControlAnswer MapOfA;
        uint8_t ClassOfB;
    };
    // DOS answers 0 when the device has only one letter, and otherwise the number of the letter
    // last used, 1 for A: or 2 for B:. Only 0 leaves B: as a drive of its own. Without this a
    // single diskette drive would be scanned under both letters.
    const Case cases[] = {
        {{false, 0}, 10},
        {{false, 1}, 0},
        {{false, 2}, 0},
        // A failing call leaves its error code, which is not 0.
        {{true, 0x0F}, 0},
    };
    for (const Case& test : cases) {
        // Drives and their answers belong to the fake machine, so it is reset before the next case
        // sets its own.
        machine.Reset();
        dos().AddDrive('A', FakeDriveKind::Floppy);
        dos().AddDrive('B', FakeDriveKind::Floppy);
        dos().SetLogicalDriveMap('A', test.MapOfA);
        FakeRunResult result = Run([] { ClassifyDrives(); });
        EXPECT_FALSE(result.ProgramEnded);
        EXPECT_EQ(DriveClassTable[0], 10);
        EXPECT_EQ(DriveClassTable[1], test.ClassOfB) << test.MapOfA.DeviceControlValue;
    }
}

}  // namespace
