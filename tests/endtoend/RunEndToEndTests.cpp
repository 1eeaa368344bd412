// The run sequence of the real host build: stages, prompts, option lines,
// report file and exit codes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

// Starts the built program on scratch directories mapped to DOS drives and checks what a run
// leaves behind: log lines, exit code, report file and screen dump. The expected text is put
// together by small helpers, one for each form of the totals line and one for the head of the
// report. Log lines are compared in UTF-8, while report and dump are compared in code page 437, so
// expected text for those two passes through Cp437. Tests of prompts either hand over the keys in
// advance or start the run in the background and send it a signal once the prompt is up.
const char* const kPathTotalsOfNothing = "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 0, Összesen: 0 file";
const char* const kPathError = "A megadott keresési útvonal vagy lemezazonosító nem elérhető!";

// Puts the scratch directory on C: and sets the words after "--", which parts the host options
// from the words meant for the DOS side.
std::vector<std::string> WithDrive(const ScratchDirectory& drive, std::vector<std::string> words) {
    std::vector<std::string> arguments{"--no-wait", "--drive", "C=" + drive.Path(), "--"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return arguments;
}

// Compares whole lines, so a line with anything more before or after the text doesn't count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The totals of a path scan that met `files` files and found nothing.
std::string PathTotals(int files) {
    // A path scan is a single pass, so both counts are the same number; with 0 the result equals
    // kPathTotalsOfNothing.
    return "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: " + std::to_string(files) +
           ", Összesen: " + std::to_string(files) + " file";
}

// The totals of a drive's pass have the file counts first and the findings last, the reverse of a
// path scan. The second count runs on over the drives: one file on each of two drives gives (1, 1)
// and then (1, 2).
std::string DriveTotals(int onDrive, int total) {
    return "Ezen a lemezen: " + std::to_string(onDrive) + ", Összesen: " + std::to_string(total) +
           " file  Gyanús: 0, Vírusos: 0, Kiirtva: 0";
}

// optionString is the text as the run holds it: in capitals, with the words joined without blanks.
// The words "C:\\NOPE" and "/REPORT" are expected as "C:\\NOPE/REPORT".
std::string ReportHeader(const char* optionString) {
    return Cp437("Ez a Malvord Dorvamantix ver. 3.0914 [6]  által készített riportfile\r\n"
                 "\r\n"
                 "Paraméterek:\r\n"
                 "\r\n") +
           Cp437(optionString) + "\r\n\r\n";
}

TEST(RunEndToEnd, PathScanOfTheCurrentDriveRunsEveryCheckAndEndsWithTheTotalsLine) {
    ScratchDirectory drive;
    TubranRun run = RunTubran(WithDrive(drive, {}), drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    // Guards the step back of nine lines below. Just the tail is compared, so whatever the run
    // prints earlier is left open.
    ASSERT_GE(lines.size(), 9u);
    std::vector<std::string> tail(lines.end() - 9, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "(/h:help)",
                        "",
                        "Memória:  640 kB",
                        "O.K. (?)",
                        "",
                        ".EXE file teszt rendben!",
                        ".COM file teszt rendben!",
                        "",  // the wiped row of the last file name
                        kPathTotalsOfNothing,
                    }));
    // Clean baits are deleted again.
    EXPECT_FALSE(HostFileExists(drive / "TST!FIL.EXE"));
    EXPECT_FALSE(HostFileExists(drive / "USER@EXA.COM"));
}

TEST(RunEndToEnd, APathThatCannotBeEnteredEndsWithItsLineAndExitCodeOne) {
    ScratchDirectory drive;
    // The file exists so that one of the paths below names something real that is no directory.
    WriteHostFile(drive / "FILE.TXT", "text");
    // The cases are a missing directory, a letter without a drive, a directory on such a letter, a
    // file in place of a directory, and a missing directory on the current drive.
    for (const char* path : {"C:\\NOPE", "Q:", "Q:\\DOS", "C:\\FILE.TXT", "\\NOPE\\"}) {
        TubranRun run = RunTubran(WithDrive(drive, {path}), drive.Path());
        EXPECT_EQ(run.TubranRunExitCode, 1) << path;
        EXPECT_EQ(LogLines(run.TubranRunOutput).back(), kPathError) << path;
    }
}

TEST(RunEndToEnd, PathsWithATrailingBackslashOrInLowerCaseAreEntered) {
    ScratchDirectory drive;
    MakeHostDirectory(drive / "SUB");
    // The last two forms name no drive: "/KILL" alone holds no path at all and "\\" is the root of
    // the current drive. SUB is empty and no report is asked for, so the count is 0 in each case.
    for (const char* path : {"C:\\", "C:\\SUB\\", "c:\\sub", "C:", "/KILL", "\\"}) {
        TubranRun run = RunTubran(WithDrive(drive, {path}), drive.Path());
        EXPECT_EQ(run.TubranRunExitCode, 0) << path;
        EXPECT_EQ(LogLines(run.TubranRunOutput).back(), kPathTotalsOfNothing) << path;
    }
}

TEST(RunEndToEnd, ReportFileHoldsTheHeaderAndTheTotalsInCodePage437WithCarriageReturns) {
    ScratchDirectory drive;
    // The words are given in small letters, while the header is expected to show them in capitals.
    TubranRun run = RunTubran(WithDrive(drive, {"c:\\", "/report", "/kill"}), drive.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0);
    // The walk meets the report file itself, which is no program file.
    EXPECT_EQ(ReadHostFile(drive / "TUBRAN.BAJ"),
              ReportHeader("C:\\/REPORT/KILL") + Cp437(PathTotals(1).c_str()) + "\r\n");
    // The totals line also stands on the screen.
    EXPECT_EQ(LogLines(run.TubranRunOutput).back(), PathTotals(1));
}

TEST(RunEndToEnd, ReportLiesBesideTheProgramAndASecondRunReplacesIt) {
    ScratchDirectory drive;
    MakeHostDirectory(drive / "UTIL");
    MakeHostDirectory(drive / "WORK");
    // The old report is far longer than the new one, so any of it left behind would show at the
    // end of the file.
    WriteHostFile(drive / "UTIL/TUBRAN.BAJ", std::string(5000, 'x'));
    // The program's DOS path is in UTIL while the run is started in WORK, which shows that the
    // report follows the program and not the current directory. The count is 1 although WORK is
    // empty, because the walk without a path begins at the root and meets the report in UTIL.
    std::vector<std::string> arguments{"--no-wait", "--drive", "C=" + drive.Path(), "--program", "C:\\UTIL\\TUBRAN.EXE",
                                       "/REPORT"};
    TubranRun run = RunTubran(arguments, drive / "WORK");
    ASSERT_EQ(run.TubranRunExitCode, 0);
    EXPECT_EQ(ReadHostFile(drive / "UTIL/TUBRAN.BAJ"), ReportHeader("/REPORT") + Cp437(PathTotals(1).c_str()) + "\r\n");
    EXPECT_FALSE(HostFileExists(drive / "WORK/TUBRAN.BAJ"));
}

TEST(RunEndToEnd, AReportNamePlantedAsAHardLinkGetsAFileOfItsOwn) {
    ScratchDirectory place;
    // The drive is a subdirectory, so outside.txt lies beyond it but still on the same file
    // system, as a hard link requires.
    MakeHostDirectory(place / "drive");
    WriteHostFile(place / "outside.txt", "outside bytes");
    ASSERT_EQ(link((place / "outside.txt").c_str(), (place / "drive/TUBRAN.BAJ").c_str()), 0);
    std::vector<std::string> arguments{"--no-wait", "--drive", "C=" + (place / "drive"), "--program",
                                       "C:\\TUBRAN.EXE", "--", "C:\\", "/REPORT", "/NOMEM", "/NOWR"};
    TubranRun run = RunTubran(arguments, place.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    // Writing through the old link would have changed these bytes too.
    EXPECT_EQ(ReadHostFile(place / "outside.txt"), "outside bytes");
    EXPECT_EQ(ReadHostFile(place / "drive/TUBRAN.BAJ"),
              ReportHeader("C:\\/REPORT/NOMEM/NOWR") + Cp437(PathTotals(1).c_str()) + "\r\n");
    struct stat report {};
    ASSERT_EQ(lstat((place / "drive/TUBRAN.BAJ").c_str(), &report), 0);
    // A count of 1 shows that the report is a new file that shares nothing with outside.txt.
    EXPECT_EQ(report.st_nlink, 1u);
}

TEST(RunEndToEnd, ReportIsWrittenOutWhenThePathCannotBeEntered) {
    ScratchDirectory drive;
    TubranRun run = RunTubran(WithDrive(drive, {"C:\\NOPE", "/REPORT"}), drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 1);
    // The header alone is expected: the scan never began, so there are no totals, yet what was
    // already written must reach the file.
    EXPECT_EQ(ReadHostFile(drive / "TUBRAN.BAJ"), ReportHeader("C:\\NOPE/REPORT"));
}

TEST(RunEndToEnd, AReportThatCannotBeCreatedIsSaidOnTheScreenAndTheRunGoesOn) {
    ScratchDirectory drive;
    // NODIR is never made, so the report has no directory to be created in.
    std::vector<std::string> arguments{"--no-wait", "--drive", "C=" + drive.Path(), "--program",
                                       "C:\\NODIR\\TUBRAN.EXE", "/REPORT"};
    TubranRun run = RunTubran(arguments, drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0);
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    EXPECT_TRUE(Contains(lines, "A riportfile-t nem tudom létrehozni: C:\\NODIR\\TUBRAN.BAJ"));
    // Without a report file the totals are written once, on the screen.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kPathTotalsOfNothing), 1);
}

// After the memory scan and the bait tests the scan window is cleared; the
// notice is written inside it, on its first row, and stays on the final
// screen above the totals.
TEST(RunEndToEnd, AReportThatCannotBeCreatedStaysOnTheFinalScreen) {
    ScratchDirectory drive;
    // The dump goes to a directory of its own; on the drive it could be counted as one more file
    // and change the totals.
    ScratchDirectory files;
    std::string dump = files / "screen.bin";
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "--program", "C:\\NODIR\\TUBRAN.EXE",
                               "--screen-dump", dump, "/REPORT"},
                              drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0);
    std::string screen = ReadHostFile(dump);
    // 80 columns by 25 rows, with two bytes for each cell, the character and its colour.
    ASSERT_EQ(screen.size(), 4000u);
    EXPECT_EQ(DumpRow(screen, 14), Cp437("A riportfile-t nem tudom létrehozni: C:\\NODIR\\TUBRAN.BAJ"));
    EXPECT_EQ(DumpRow(screen, 15), "");
    EXPECT_EQ(DumpRow(screen, 16), Cp437(kPathTotalsOfNothing));
}

TEST(RunEndToEnd, MemoryLimitLineShowsTheValueOr640) {
    struct Case {
        std::vector<std::string> Words;
        const char* Line;
    };
    // 512 and 256 are taken as given, while 700, 128, letters and an empty value all lead to 640.
    // Where the accepted range begins is not pinned down beyond that.
    const Case cases[] = {
        {{"/MEMTOP=512"}, "512 kB-ig fogom vizsgálni a memóriát."},
        {{"/memtop=256"}, "256 kB-ig fogom vizsgálni a memóriát."},
        {{"/MEMTOP=700"}, "640 kB-ig fogom vizsgálni a memóriát."},
        {{"/MEMTOP=128"}, "640 kB-ig fogom vizsgálni a memóriát."},
        {{"/MEMTOP=ABC"}, "640 kB-ig fogom vizsgálni a memóriát."},
        {{"/MEMTOP="}, "640 kB-ig fogom vizsgálni a memóriát."},
        // The words run together: "64/" is no number.
        {{"/MEMTOP=64", "/KILL"}, "640 kB-ig fogom vizsgálni a memóriát."},
    };
    ScratchDirectory drive;
    for (const Case& test : cases) {
        TubranRun run = RunTubran(WithDrive(drive, test.Words), drive.Path());
        EXPECT_EQ(run.TubranRunExitCode, 0);
        EXPECT_TRUE(Contains(LogLines(run.TubranRunOutput), test.Line)) << test.Words[0];
    }
}

TEST(RunEndToEnd, FindWarnsOnlyWithTalkAndNoMemWarnsBeforeTheScan) {
    ScratchDirectory drive;
    const std::string warning = "Figyelem!    Ha \"Gyanús\" file-okat jelzek, még nem teljesen biztos,";
    TubranRun quiet = RunTubran(WithDrive(drive, {"/FIND"}), drive.Path());
    EXPECT_FALSE(Contains(LogLines(quiet.TubranRunOutput), warning));
    // Two options in one word work like two words, as options are looked for in the joined text.
    TubranRun talking = RunTubran(WithDrive(drive, {"/FIND/TALK", "/NOMEM"}), drive.Path());
    std::vector<std::string> lines = LogLines(talking.TubranRunOutput);
    auto first = std::find(lines.begin(), lines.end(), warning);
    // The comparison below starts at this line, so the test has to stop here when it is missing.
    ASSERT_NE(first, lines.end());
    std::vector<std::string> expected = {
        warning,
        "hogy valódi vírust találtam. Jobb ilyenkor más keresővel is ellenőrizni,",
        "vagy a szerzőt(engem) értesíteni a kiírt indexszám vagy a file megadásával.",
        "",
        "/NOMEM: Vigyázat! Ha aktív vírus van a memóriában, a vizsgált file-ok",
        "is megfertőződhetnek! Csak akkor használd, ha biztos vagy a dolgodban!",
        "",
    };
    // Takes as many lines from the warning on as are expected, seven, so their order and the blank
    // lines count too.
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(expected.size())), expected);
}

TEST(RunEndToEnd, ParameterFileBesideTheProgramReplacesTheCommandLineWords) {
    ScratchDirectory drive;
    MakeHostDirectory(drive / "UTIL");
    // Lines of any ending, blanks kept, a Ctrl-Z ends the file.
    WriteHostFile(drive / "UTIL/TUBRAN.EST", "/memtop=512 /report\r\n/KILL\n\n/ALL\x1a/NET");
    std::vector<std::string> arguments{"--no-wait", "--drive", "C=" + drive.Path(), "--program",
                                       "C:\\UTIL\\TUBRAN.EXE", "/!"};
    // The lines are joined without blanks: "/memtop=512 /report", "/KILL", the empty line and
    // "/ALL" give "/MEMTOP=512 /REPORT/KILL/ALL". "/NET" stands after the Ctrl-Z and is dropped,
    // and "/!" is gone because the file's text replaces it.
    TubranRun run = RunTubran(arguments, drive.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0);
    // The blank kept in the file ends the number here, unlike "64/" in the memory limit cases.
    EXPECT_TRUE(Contains(LogLines(run.TubranRunOutput), "512 kB-ig fogom vizsgálni a memóriát."));
    // With /ALL every file is examined, and with /REPORT each gets its
    // name line; the walk of the current drive's root names no drive.
    EXPECT_EQ(ReadHostFile(drive / "UTIL/TUBRAN.BAJ"),
              ReportHeader("/MEMTOP=512 /REPORT/KILL/ALL") + Cp437("\\UTIL\\TUBRAN.EST\r\n\\UTIL\\TUBRAN.BAJ\r\n") +
                  Cp437(PathTotals(2).c_str()) + "\r\n");
}

TEST(RunEndToEnd, ParameterFileMissingOrEmptyIsSaid) {
    ScratchDirectory drive;
    TubranRun missing = RunTubran(WithDrive(drive, {"/!", "/REPORT"}), drive.Path());
    EXPECT_TRUE(Contains(LogLines(missing.TubranRunOutput), "A paraméter file hiányzik!"));
    // The command-line words stay in force.
    EXPECT_TRUE(HostFileExists(drive / "TUBRAN.BAJ"));

    // A file of nothing but line ends counts as empty.
    WriteHostFile(drive / "TUBRAN.EST", "\r\n\r\n");
    // The first run's report has to go, or the last check would find it.
    ASSERT_EQ(unlink((drive / "TUBRAN.BAJ").c_str()), 0);
    TubranRun empty = RunTubran(WithDrive(drive, {"/!", "/REPORT"}), drive.Path());
    EXPECT_TRUE(Contains(LogLines(empty.TubranRunOutput), "A paraméter file üres!"));
    // An empty parameter file still replaces the command line, so /REPORT is no longer in force,
    // unlike when the file is missing.
    EXPECT_FALSE(HostFileExists(drive / "TUBRAN.BAJ"));
}

TEST(RunEndToEnd, ParameterLinesPastTheLimitAreCutAndAnOptionCutInTheMiddleIsNotFound) {
    ScratchDirectory drive;
    // 80 + 40 characters of padding, then "/REPORT" straddling character 128.
    std::string padding(120, 'X');
    // The padding is 80 + 42 = 122 characters, so "/REPORT" takes characters 123 to 129 and a cut
    // after 128 leaves "/REPOR".
    WriteHostFile(drive / "TUBRAN.EST", padding.substr(0, 80) + "\r\n" + padding.substr(0, 42) + "/REPORT\r\n");
    // /REPORT is not among the command-line words, so a report could come only from the parameter
    // file.
    TubranRun run = RunTubran(WithDrive(drive, {"/!"}), drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0);
    EXPECT_FALSE(HostFileExists(drive / "TUBRAN.BAJ"));
}

TEST(RunEndToEnd, RemovableDriveWithManyIsScannedAgainUntilEsc) {
    ScratchDirectory floppy;
    ScratchDirectory disk;
    // The path names a directory that doesn't exist; with /REM it must have no effect, which the
    // last check confirms by the missing path error.
    std::vector<std::string> arguments{"--no-wait", "--floppy", "A=" + floppy.Path(), "--drive", "C=" + disk.Path(),
                                       "/REM", "/MANY", "C:\\IGNORED"};
    // x is ignored, space scans A: again, Esc moves on; C: is fixed.
    TubranRun run = RunTubran(arguments, disk.Path(), "x \x1b");
    ASSERT_EQ(run.TubranRunExitCode, 0);
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    const std::string header = "A:\\ lemezegység vizsgálata:";
    const std::string prompt = "Újabb lemez vizsgálata a(z) A: meghajtóban? [Space],[Enter]-Igen, [Esc]-Nem";
    const std::string totals = "Ezen a lemezen: 0, Összesen: 0 file  Gyanús: 0, Vírusos: 0, Kiirtva: 0";
    // One header for the first pass and one for the pass that space asks for. The ignored x must
    // not bring a third prompt, and the prompt after the second pass is the one Esc answers.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), header), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), prompt), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), totals), 2);
    EXPECT_FALSE(Contains(lines, "C:\\ lemezegység vizsgálata:"));
    EXPECT_FALSE(Contains(lines, kPathError));
}

TEST(RunEndToEnd, FixedDrivesWithManyAreScannedOnceWithoutAPrompt) {
    ScratchDirectory floppy;
    ScratchDirectory disk;
    // C: and N: are the same host directory, so each pass meets the same single report file.
    std::vector<std::string> arguments{"--no-wait", "--floppy", "A=" + floppy.Path(), "--drive", "C=" + disk.Path(),
                                       "--network", "N=" + disk.Path(), "/FIX/MANY/REPORT"};
    TubranRun run = RunTubran(arguments, disk.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0);
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    EXPECT_TRUE(Contains(lines, "C:\\ lemezegység vizsgálata:"));
    // A network drive whose device control fails counts as fixed too.
    EXPECT_TRUE(Contains(lines, "N:\\ lemezegység vizsgálata:"));
    EXPECT_FALSE(Contains(lines, "A:\\ lemezegység vizsgálata:"));
    // Searches inside each line, so a prompt for any drive letter would be caught.
    for (const std::string& line : lines) EXPECT_EQ(line.find("Újabb lemez"), std::string::npos);
    // Both drives show the one report file; the counts run on.
    EXPECT_EQ(ReadHostFile(disk / "TUBRAN.BAJ"),
              ReportHeader("/FIX/MANY/REPORT") + Cp437("C:\\ lemezegység vizsgálata:\r\n") +
                  Cp437(DriveTotals(1, 1).c_str()) + "\r\n" + Cp437("N:\\ lemezegység vizsgálata:\r\n") +
                  Cp437(DriveTotals(1, 2).c_str()) + "\r\n");
}

TEST(RunEndToEnd, CtrlBreakAtAPromptEndsWith255AndTheReportIsWrittenOut) {
    ScratchDirectory floppy;
    // Runs in the background because the test has to act while the program waits at the prompt.
    // The program's path on A: puts the report on the floppy.
    BackgroundTubran run({"--no-wait", "--floppy", "A=" + floppy.Path(), "--program", "A:\\TUBRAN.EXE",
                          "/REM/MANY/REPORT"},
                         floppy.Path());
    // Wait until the prompt stands on the screen.
    for (int tries = 0; tries < 100 && run.Output().find("Újabb lemez") == std::string::npos; ++tries) usleep(50000);
    // Sent only once the prompt is up: the report below is expected to hold the totals of the
    // finished pass, which come before the prompt.
    run.Interrupt();
    EXPECT_EQ(run.WaitForEnd(10), 255);
    EXPECT_EQ(ReadHostFile(floppy / "TUBRAN.BAJ"),
              ReportHeader("/REM/MANY/REPORT") + Cp437("A:\\ lemezegység vizsgálata:\r\n") +
                  Cp437(DriveTotals(1, 1).c_str()) + "\r\n");
}

// SIGTERM and SIGHUP end the run as Ctrl-Break does, with the report
// written out, and then the process ends by the signal, as its sender
// expects.
TEST(RunEndToEnd, TerminatingSignalsWriteOutTheReportAndEndTheProcessByTheSignal) {
    for (int signalNumber : {SIGTERM, SIGHUP}) {
        ScratchDirectory floppy;
        BackgroundTubran run({"--no-wait", "--floppy", "A=" + floppy.Path(), "--program", "A:\\TUBRAN.EXE",
                              "/REM/MANY/REPORT"},
                             floppy.Path());
        // Looks every 50 milliseconds, at most 100 times, so for about 5 seconds. If the prompt
        // never shows, the test goes on and the checks below decide.
        for (int tries = 0; tries < 100 && run.Output().find("Újabb lemez") == std::string::npos; ++tries)
            usleep(50000);
        run.Signal(signalNumber);
        // -1 stands for an end without an exit code, in contrast to the 255 of Ctrl-Break; the
        // signal itself is then asked for separately.
        EXPECT_EQ(run.WaitForEnd(10), -1) << signalNumber;
        EXPECT_EQ(run.EndingSignal(), signalNumber);
        EXPECT_EQ(ReadHostFile(floppy / "TUBRAN.BAJ"),
                  ReportHeader("/REM/MANY/REPORT") + Cp437("A:\\ lemezegység vizsgálata:\r\n") +
                      Cp437(DriveTotals(1, 1).c_str()) + "\r\n")
            << signalNumber;
    }
}

TEST(RunEndToEnd, HostOptionErrorsAreSaidInHungarianWithExitCodeTwo) {
    ScratchDirectory drive;
    // Code 2 is kept for errors in the host options, apart from the 1 of a path that can't be
    // entered.
    TubranRun unknown = RunTubran({"--bogus"}, drive.Path());
    EXPECT_EQ(unknown.TubranRunExitCode, 2);
    EXPECT_NE(unknown.TubranRunErrors.find("Ismeretlen kapcsoló: --bogus"), std::string::npos);
    // The drive's directory doesn't exist on the host, which is refused before any scan.
    TubranRun missing = RunTubran({"--drive", "C=" + drive.Path() + "/none"}, drive.Path());
    EXPECT_EQ(missing.TubranRunExitCode, 2);
    TubranRun help = RunTubran({"--help"}, drive.Path());
    // Help that was asked for is no error: it goes to standard output with code 0.
    EXPECT_EQ(help.TubranRunExitCode, 0);
    EXPECT_NE(help.TubranRunOutput.find("--screen-dump FILE"), std::string::npos);
}

}  // namespace

namespace {

TEST(RunEndToEnd, SortedListingGivesEveryDirectoryInDosNameOrder) {
    ScratchDirectory drive;
    // Written out of order and with one name in small letters, so neither the order of creation
    // nor the host spelling gives the expected result.
    for (const char* name : {"ZETA.COM", "b_b.com", "ALPHA.COM", "B.COM", "A1.COM"}) WriteHostFile(drive / name, "x");
    // /ALL with /REPORT gives each file a name line, and the path "C:" makes those lines begin
    // with the drive letter.
    TubranRun run = RunTubran({"--no-wait", "--sorted", "--drive", "C=" + drive.Path(), "--", "C:", "/ALL", "/REPORT",
                               "/NOMEM", "/NOWR"},
                              drive.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0);
    std::string report = ReadHostFile(drive / "TUBRAN.BAJ");
    std::string names;
    // Report lines still end in a carriage return, so 3 characters go from the front and 1 from
    // the back: "C:\\A1.COM" and its return are 10 characters, and 10 - 4 = 6 leaves "A1.COM". The
    // option line begins with "C:/" and is passed over.
    for (const std::string& line : LogLines(report))
        if (line.rfind("C:\\", 0) == 0) names += line.substr(3, line.size() - 4) + " ";
    // The report is listed too, in its own place in the order, since it already exists when the
    // directory is read.
    EXPECT_EQ(names, "A1.COM ALPHA.COM B.COM B_B.COM TUBRAN.BAJ ZETA.COM ");
}

}  // namespace
