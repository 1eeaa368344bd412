// The host build's own command line through the real program: --scan, the
// short forms, a Linux place among the DOS words, and the two lines of a
// bad host option.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/DiskImages.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/ScratchFiles.h"

namespace {

// Starts the program with host options, good and bad, and compares exit code, standard output and
// standard error. The rule behind the tests is the border between two command lines: host options
// are read first, and what follows "--" goes to DOS. A bad host option ends with 2, one message
// line and this hint, and no DOS output; a bad DOS word ends with 1 and the message on the DOS
// screen. Trees are built anew in each test, and in each round where a run may change them.
const char* const kUsageHint = "Próbáld: tubran --help\n";

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Matches whole lines only, so a finding with extra text after it does not count as found.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The first list is taken by value and extended, so the caller's lists stay as they were and can
// be joined again in the other order.
std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

enum class ScanRemoves { No, Yes };

// The words that follow "--", and whether the run is to remove the virus; the latter selects both
// the expected line and the expected file contents.
struct ScanCase {
    std::vector<std::string> ScanCaseWords;
    ScanRemoves ScanCaseRemoves;
};

// Run from another directory, so that C: stands at its root: the words
// without a path walk C:\, a path word given walks that path instead.
TEST(HostOptionsEndToEnd, ScanMapsTheDirectoryAsDriveCAndWalksItFromItsRoot) {
    const ScanCase cases[] = {
        {{}, ScanRemoves::No},
        {{"/NOMEM", "/NOWR"}, ScanRemoves::No},
        {{"/KILL", "/NOMEM", "/NOWR"}, ScanRemoves::Yes},
        {{"C:\\GAMES", "/KILL", "/NOMEM", "/NOWR"}, ScanRemoves::Yes},
    };
    // One sample serves all cases, but it is written into a new tree each time, because a case
    // with /KILL changes the file on disk.
    InfectedSample sample = InfectWithJesus(CleanComProgram(3000, 61));
    for (const ScanCase& test : cases) {
        ScratchDirectory tree;
        ScratchDirectory elsewhere;
        MakeHostDirectory(tree / "GAMES");
        WriteHostFile(tree / "GAMES/X.COM", Text(sample.InfectedSampleBytes));
        TubranRun run = RunTubran(Joined({"--no-wait", "--scan", tree.Path(), "--"}, test.ScanCaseWords), elsewhere.Path());
        // The expected line is put together in the order the program prints it: the full DOS path,
        // the finding and, after a removal, the success text.
        std::string finding = std::string("C:\\GAMES\\X.COM") + sample.InfectedSampleFinding;
        if (test.ScanCaseRemoves == ScanRemoves::Yes) finding += sample.InfectedSampleSuccess;
        // The line log cuts the blank a finding ends with when nothing follows it.
        while (finding.back() == ' ') finding.pop_back();
        EXPECT_TRUE(Contains(LogLines(run.TubranRunOutput), finding)) << test.ScanCaseWords.size() << "\n" << run.TubranRunOutput;
        EXPECT_EQ(run.TubranRunErrors, "");
        // Without /KILL the file must still hold its infected bytes, so a run that removes unasked
        // fails as well as one that does not remove when told to.
        const ByteString& expected =
            test.ScanCaseRemoves == ScanRemoves::Yes ? sample.InfectedSampleClean : sample.InfectedSampleBytes;
        EXPECT_EQ(ReadHostFile(tree / "GAMES/X.COM"), Text(expected)) << test.ScanCaseWords.size();
    }
}

// A --scan run writes nothing into what it scans unless /KILL removes
// something: the bait tests (on, without /NOWR) run in a directory of the
// run's own, which no walk of the drives meets and which is gone after the
// run, and the report goes to the working directory or to --report FILE,
// with the same bytes a run over a --drive mapping writes beside the
// program, the report itself not counted as a scanned file.  The scanned
// directory keeps its modification time.
TEST(HostOptionsEndToEnd, AScanWritesNothingIntoTheScannedTreeUnlessKillRemovesSomething) {
    struct WriteCase {
        const char* CaseName;
        std::vector<std::string> CaseOptions;
        std::vector<std::string> CaseWords;
        std::string CaseReportAt;  // below the working directory; empty for none
    };
    const WriteCase cases[] = {
        {"baits and no report", {}, {"/NOMEM"}, ""},
        {"the report in the working directory", {}, {"/REPORT", "/NOMEM"}, "TUBRAN.BAJ"},
        {"the report where --report says", {"--report", "out/scan.txt"}, {"/REPORT", "/NOMEM"}, "out/scan.txt"},
        {"several places, walked as fixed drives", {"--scan", "second"}, {"/REPORT", "/NOMEM"}, "TUBRAN.BAJ"},
    };
    const std::string infected = Text(InfectWithJesus(CleanComProgram(3000, 62)).InfectedSampleBytes);
    ScratchDirectory temporary;
    HostTest::ScopedEnvironmentVariable temporaryPlace{"TMPDIR", temporary.Path().c_str()};
    for (const WriteCase& test : cases) {
        SCOPED_TRACE(test.CaseName);
        ScratchDirectory tree;
        ScratchDirectory work;
        MakeHostDirectory(tree / "GAMES");
        WriteHostFile(tree / "GAMES/X.COM", infected);
        MakeHostDirectory(work / "out");
        MakeHostDirectory(work / "second");
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, tree.Path().c_str(), times, 0), 0);
        const std::map<std::string, std::string> before = FilesBelow(tree.Path());
        std::vector<std::string> arguments = {"--no-wait", "--scan", tree.Path()};
        arguments.insert(arguments.end(), test.CaseOptions.begin(), test.CaseOptions.end());
        arguments.push_back("--");
        arguments.insert(arguments.end(), test.CaseWords.begin(), test.CaseWords.end());
        TubranRun run = RunTubran(arguments, work.Path());
        EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
        EXPECT_EQ(run.TubranRunErrors, "");
        std::vector<std::string> lines = LogLines(run.TubranRunOutput);
        EXPECT_TRUE(Contains(lines, ".COM file teszt rendben!")) << run.TubranRunOutput;
        EXPECT_TRUE(FilesBelow(tree.Path()) == before) << "the scanned tree was written";
        struct stat status {};
        ASSERT_EQ(stat(tree.Path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, 1000000000) << "the scanned directory changed";
        // The run's own directory is gone after it.
        for (const auto& entry : std::filesystem::directory_iterator(temporary.Path()))
            EXPECT_NE(entry.path().filename().string().rfind("tubran-run-", 0), 0u) << entry.path();
        std::map<std::string, std::string> written = FilesBelow(work.Path());
        if (test.CaseReportAt.empty()) {
            EXPECT_TRUE(written.empty());
            continue;
        }
        ASSERT_EQ(written.size(), 1u);
        EXPECT_NE(written[test.CaseReportAt].find(Cp437("C:\\GAMES\\X.COM\r\n -- Jesus v\xC3\xADrus!")),
                  std::string::npos);
        // Only the tree's own file is counted, on its drive's line.
        EXPECT_NE(written[test.CaseReportAt].find("Ezen a lemezen: 1,"), std::string::npos);
    }
}

// The same with /KILL: the program is disinfected in place, as asked, and
// nothing else of the tree changes.
TEST(HostOptionsEndToEnd, AScanWithKillWritesOnlyTheProgramsItDisinfects) {
    InfectedSample sample = InfectWithJesus(CleanComProgram(3000, 63));
    ScratchDirectory tree;
    ScratchDirectory work;
    WriteHostFile(tree / "X.COM", Text(sample.InfectedSampleBytes));
    WriteHostFile(tree / "README.TXT", "read me");
    TubranRun run = RunTubran({"--no-wait", "--scan", tree.Path(), "--", "/KILL", "/REPORT", "/NOMEM"}, work.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    EXPECT_EQ(FilesBelow(tree.Path()), (std::map<std::string, std::string>{
                                           {"X.COM", Text(sample.InfectedSampleClean)}, {"README.TXT", "read me"}}));
    EXPECT_EQ(FilesBelow(work.Path()).count("TUBRAN.BAJ"), 1u);
}

// --report is a --scan run's: beside an explicit --drive the report stands
// beside the program, as on DOS.
TEST(HostOptionsEndToEnd, AReportPlaceWithoutAScanIsRefused) {
    ScratchDirectory drive;
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "--report", drive / "x.txt", "--", "/REPORT"},
                              drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 2);
    EXPECT_EQ(LogLines(run.TubranRunErrors).front(),
              "tubran: A --report csak --scan mellett adható meg (--drive mellett a riport a program mellé kerül, mint "
              "DOS alatt)");
}

// A path word that names another place wins over C:\: the file outside it
// is not met.
TEST(HostOptionsEndToEnd, APathWordGivenWithScanIsWalkedInsteadOfTheRoot) {
    ScratchDirectory tree;
    MakeHostDirectory(tree / "EMPTY");
    // Were the root walked in spite of the path word, this file would raise the infected count and
    // the totals from 0 to 1.
    WriteHostFile(tree / "X.COM", Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes));
    TubranRun run = RunTubran({"--no-wait", "--scan", tree.Path(), "--", "C:\\EMPTY", "/NOMEM", "/NOWR"}, tree.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0);
    EXPECT_TRUE(Contains(LogLines(run.TubranRunOutput),
                         "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 0, Összesen: 0 file"))
        << run.TubranRunOutput;
}

TEST(HostOptionsEndToEnd, ScanWithAnotherDriveCIsOneLineAndExitCodeTwo) {
    ScratchDirectory tree;
    ScratchDirectory other;
    const std::string message =
        "tubran: A --scan könyvtára a C: meghajtó, mellette más nem lehet C: (--drive, --floppy, --network C=)\n";
    for (const char* option : {"--drive", "--floppy", "--network"}) {
        // Three options in two orders make six runs: the clash must be noticed whether --scan
        // comes before or after the other drive.
        for (bool scanFirst : {true, false}) {
            std::vector<std::string> scan{"--scan", tree.Path()};
            // The lower-case letter checks that c: and C: count as the same drive.
            std::vector<std::string> drive{option, "c=" + other.Path()};
            TubranRun run = RunTubran(scanFirst ? Joined(scan, drive) : Joined(drive, scan), tree.Path());
            EXPECT_EQ(run.TubranRunExitCode, 2) << option;
            EXPECT_EQ(run.TubranRunErrors, message + kUsageHint) << option;
            EXPECT_EQ(run.TubranRunOutput, "") << option;
        }
    }
}

// The complete argument list and the bare message; the test adds the program's prefix, the newline
// and the hint.
struct BadOptionCase {
    std::vector<std::string> BadOptionCaseWords;
    std::string BadOptionCaseMessage;
};

TEST(HostOptionsEndToEnd, ABadHostOptionIsItsLineAndTheHintWithExitCodeTwo) {
    ScratchDirectory drive;
    const BadOptionCase cases[] = {
        {{"--bogus"}, "Ismeretlen kapcsoló: --bogus"},
        {{"--no-wait=1"}, "Ismeretlen kapcsoló: --no-wait=1"},
        {{"--drive"}, "Hiányzik az érték: --drive"},
        {{"--drive", "C"}, "A meghajtó megadása X=KÖNYVTÁR alakú legyen: C"},
        {{"--drive=C=" + drive.Path() + "/none"}, "Nincs ilyen könyvtár: " + drive.Path() + "/none"},
        {{"--scan", drive.Path() + "/none"}, "Nincs ilyen könyvtár: " + drive.Path() + "/none"},
        {{"--scan", drive.Path(), "--scan", drive.Path(), "--", "C:\\GAMES"},
         "Több --scan mellett minden meghajtó a gyökerétől kerül sorra, DOS-os út nem adható meg: C:\\GAMES"},
        {{"--drive", "C=" + drive.Path(), "--", "C:\\", "D:\\"},
         "A DOS csak az első szó útját vizsgálja, ezt nem (több helyhez több --scan kell): D:\\"},
        {{"--exclude"}, "Hiányzik az érték: --exclude"},
        {{"--drive", "D=" + drive.Path(), "--floppy", "d=" + drive.Path()}, "Ez a meghajtó már foglalt: D:"},
        {{"--temporary-space"}, "Hiányzik az érték: --temporary-space"},
        {{"--temporary-space", "4GB"}, "A --temporary-space értéke bájtszám legyen, K, M vagy G utótaggal is: 4GB"},
        {{"--floppy", "A=" + drive.Path() + "/none:ro"}, "Nincs ilyen könyvtár: " + drive.Path() + "/none"},
        {{"--scan", ":ro"}, "Hiányzik az érték: --scan"},
        {{"--read-only=1"}, "Ismeretlen kapcsoló: --read-only=1"},
    };
    for (const BadOptionCase& test : cases) {
        TubranRun run = RunTubran(test.BadOptionCaseWords, drive.Path());
        EXPECT_EQ(run.TubranRunExitCode, 2) << test.BadOptionCaseMessage;
        EXPECT_EQ(run.TubranRunErrors, "tubran: " + test.BadOptionCaseMessage + "\n" + kUsageHint);
        EXPECT_EQ(run.TubranRunOutput, "") << test.BadOptionCaseMessage;
    }
}

TEST(HostOptionsEndToEnd, ShortFormsGiveWhatTheLongOnesGive) {
    ScratchDirectory drive;
    const std::pair<const char*, const char*> forms[] = {{"-h", "--help"}, {"-V", "--version"}};
    for (const auto& [shortForm, longForm] : forms) {
        TubranRun shortRun = RunTubran({"--no-wait", shortForm}, drive.Path());
        TubranRun longRun = RunTubran({"--no-wait", longForm}, drive.Path());
        EXPECT_EQ(shortRun.TubranRunExitCode, 0) << shortForm;
        EXPECT_EQ(longRun.TubranRunExitCode, 0) << longForm;
        // Needed for the comparison that follows: two empty outputs would be equal too.
        EXPECT_NE(longRun.TubranRunOutput, "") << longForm;
        EXPECT_EQ(shortRun.TubranRunOutput, longRun.TubranRunOutput) << shortForm;
        EXPECT_EQ(shortRun.TubranRunErrors, "") << shortForm;
    }
    TubranRun help = RunTubran({"-h"}, drive.Path());
    // The two leading blanks belong to the search text, so an option has to start its own indented
    // line and a mention within a sentence is not enough.
    for (const char* line : {"  --scan KÖNYVTÁR", "  -h, --help", "  -V, --version"})
        EXPECT_NE(help.TubranRunOutput.find(line), std::string::npos) << line;
}

// Only the short forms join the host options: another word with one dash,
// or a short form after "--", is a DOS word as it always was.
TEST(HostOptionsEndToEnd, OtherOneDashWordsAndShortFormsAfterTheSeparatorAreDosWords) {
    ScratchDirectory drive;
    for (const char* word : {"-x", "-h", "-V"}) {
        std::vector<std::string> arguments{"--no-wait", "--drive", "C=" + drive.Path()};
        // The std::string makes this a comparison of text; two const char pointers would be
        // compared by address. So -x goes without the separator, while -h and -V need it to be DOS
        // words.
        if (word != std::string("-x")) arguments.push_back("--");
        arguments.insert(arguments.end(), {word, "/NOMEM", "/NOWR"});
        TubranRun run = RunTubran(arguments, drive.Path());
        // 1 is the DOS side's code for a path it cannot reach. A 2 would mean that the word was
        // taken for a bad host option, and a 0 that help or version was shown.
        EXPECT_EQ(run.TubranRunExitCode, 1) << word;
        EXPECT_TRUE(Contains(LogLines(run.TubranRunOutput), "A megadott keresési útvonal vagy lemezazonosító nem elérhető!"))
            << word << run.TubranRunOutput;
    }
}

// A Linux directory as the first DOS word gets one line on standard error;
// the run is the one DOS makes of the word, as when no such directory is.
TEST(HostOptionsEndToEnd, AHostDirectoryAsTheFirstDosWordIsHintedAtAndTheRunGoesOn) {
    ScratchDirectory top;
    // The drive lies beside "dos" under top and is the current directory of the run, so ../dos
    // leads to the same place as the absolute path.
    const std::string drive = top / "drive";
    MakeHostDirectory(drive);
    WriteHostFile(drive + "/A.COM", Text(CleanComProgram(1000)));
    // Three spellings of one directory: absolute, relative and from the home directory. HOME is
    // set to top in the command so that ~/dos resolves there.
    for (const std::string& word : {top / "dos", std::string("../dos"), std::string("~/dos")}) {
        // The same command is run twice by this lambda, so the presence of the directory is the
        // only difference between the two runs.
        auto runWith = [&] {
            return RunCommand({"env", "HOME=" + top.Path(), TUBRAN_BINARY, "--no-wait", "--drive", "C=" + drive, "--", word,
                               "/NOMEM", "/NOWR"},
                              drive);
        };
        MakeHostDirectory(top / "dos");
        TubranRun hinted = runWith();
        // Must succeed before the second run, or that would be hinted at as well. rmdir refuses a
        // directory with entries, so this also shows that the run put nothing into it.
        ASSERT_EQ(rmdir((top / "dos").c_str()), 0);
        TubranRun plain = runWith();
        EXPECT_EQ(hinted.TubranRunErrors, "tubran: a(z) " + word +
                                              " Linux-könyvtár, de itt DOS-os parancssor áll; így vizsgáld: tubran --scan " +
                                              word + "\n");
        EXPECT_EQ(plain.TubranRunErrors, "") << word;
        // Guards the next comparison against passing on two empty outputs.
        EXPECT_NE(plain.TubranRunOutput, "") << word;
        EXPECT_EQ(hinted.TubranRunOutput, plain.TubranRunOutput) << word;
        EXPECT_EQ(hinted.TubranRunExitCode, plain.TubranRunExitCode) << word;
    }
}

struct HostPlaceCase {
    std::string HostPlaceCaseWord;
    std::string HostPlaceCaseHint;  // what the line says after the word
};

// The first word of `tubran /media/old/dos /KILL`, run in another
// directory, is an option to DOS: the run would scan and disinfect the
// working directory and write its bait files there.  Without "--" before
// it, a first word naming anything on the host ends the run at once: one
// line that says how to scan it, the hint, exit code 2, and no file read
// or written.  That holds for a relative word too, GAMES included, which
// DOS would take for C:\GAMES of the working directory.  After "--" the
// same words are DOS words and the run goes on.
TEST(HostOptionsEndToEnd, AHostPlaceAsTheFirstWordWithoutTheSeparatorEndsTheRunBeforeAnythingIsTouched) {
    ScratchDirectory top;
    const std::string drive = top / "drive";
    const std::string dos = top / "dos";
    const std::string infected = Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes);
    const std::string directoryHint = " Linux-könyvtár, de itt DOS-os parancssor áll; így vizsgáld: tubran --scan ";
    const std::string fileHint = " Linux-file, de itt DOS-os parancssor áll; így vizsgáld: tubran --scan ";
    const HostPlaceCase cases[] = {
        {dos, directoryHint + dos},
        {"../dos", directoryHint + "../dos"},
        {"~/dos", directoryHint + "~/dos"},
        {"GAMES", directoryHint + "GAMES"},
        {"X.COM", fileHint + "X.COM"},
        {dos + "/Z.COM", fileHint + dos + "/Z.COM"},
    };
    for (const HostPlaceCase& test : cases) {
        MakeHostDirectory(drive + "/GAMES");
        MakeHostDirectory(dos);
        WriteHostFile(drive + "/X.COM", infected);
        WriteHostFile(drive + "/GAMES/Y.COM", infected);
        WriteHostFile(dos + "/Z.COM", infected);
        const std::map<std::string, std::string> before = FilesBelow(top.Path());
        auto runWith = [&](std::vector<std::string> separator) {
            std::vector<std::string> command{"env", "HOME=" + top.Path(), TUBRAN_BINARY, "--no-wait"};
            command.insert(command.end(), separator.begin(), separator.end());
            command.insert(command.end(), {test.HostPlaceCaseWord, "/KILL", "/NOMEM"});
            return RunCommand(command, drive);
        };
        TubranRun refused = runWith({});
        EXPECT_EQ(refused.TubranRunExitCode, 2) << test.HostPlaceCaseWord;
        EXPECT_EQ(refused.TubranRunErrors,
                  "tubran: a(z) " + test.HostPlaceCaseWord + test.HostPlaceCaseHint + " -- /KILL /NOMEM\n" + kUsageHint);
        EXPECT_EQ(refused.TubranRunOutput, "") << test.HostPlaceCaseWord;
        EXPECT_TRUE(FilesBelow(top.Path()) == before) << test.HostPlaceCaseWord << ": a file was written";

        TubranRun dosWords = runWith({"--"});
        EXPECT_TRUE(dosWords.TubranRunExitCode == 0 || dosWords.TubranRunExitCode == 1)
            << test.HostPlaceCaseWord << " " << dosWords.TubranRunExitCode << "\n" << dosWords.TubranRunErrors;
        EXPECT_EQ(dosWords.TubranRunErrors.find(kUsageHint), std::string::npos) << test.HostPlaceCaseWord;
        EXPECT_NE(dosWords.TubranRunOutput, "") << test.HostPlaceCaseWord;
        std::filesystem::remove_all(drive);
        std::filesystem::remove_all(dos);
    }
}

}  // namespace
