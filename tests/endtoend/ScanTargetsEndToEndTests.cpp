// What the real program walks of the places it is given: several --scan
// places as drives C:, D:, ... each with its totals line, a single file
// examined alone where it lies, and the entries --exclude keeps from DOS.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/DiskImages.h"
#include "tests/support/HostTestTree.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The non-empty lines of the log from the first one the walk writes: a
// drive's heading, a finding, or the totals of a path.
std::vector<std::string> WalkLines(const std::string& output) {
    std::vector<std::string> lines = LogLines(output);
    auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" lemezegység vizsgálata:") != std::string::npos || line.rfind("C:\\", 0) == 0 ||
               line.rfind("Gyanús: ", 0) == 0;
    });
    std::vector<std::string> walked;
    for (; first != lines.end(); ++first)
        if (!first->empty()) walked.push_back(*first);
    return walked;
}

// The finding line as the line log keeps it: without the blanks it ends with.
std::string FindingLine(const std::string& name, const InfectedSample& sample, const char* outcome = "") {
    std::string line = name + sample.InfectedSampleFinding + outcome;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

const std::vector<std::string> kQuietWords = {"/NOMEM", "/NOWR"};

// Three places, a directory, a diskette image and a single file, are C:,
// D: and E:, walked in that order as fixed drives: each its heading and
// its totals, the counts of the run going on from drive to drive, and
// /KILL writing each where it lies.  The file beside the single one is not
// met.
TEST(ScanTargetsEndToEnd, SeveralScansAreDrivesFromCWalkedInOrderEachWithItsTotals) {
    ScratchDirectory top;
    InfectedSample jesus = InfectWithJesus(CleanComProgram(3000, 61));
    MakeHostDirectory(top / "tree/GAMES");
    WriteHostFile(top / "tree/GAMES/X.COM", Text(jesus.InfectedSampleBytes));
    WriteHostFile(top / "tree/README.TXT", "x");
    MakeHostDirectory(top / "floppy");
    WriteHostFile(top / "floppy/A.COM", Text(CleanComProgram(500)));
    WriteHostFile(top / "floppy/B.COM", Text(CleanComProgram(700)));
    ASSERT_TRUE(MakeFloppyImageOf(top / "floppy", top / "DISK.IMA"));
    MakeHostDirectory(top / "dl");
    WriteHostFile(top / "dl/GAME.COM", Text(jesus.InfectedSampleBytes));
    WriteHostFile(top / "dl/OTHER.COM", Text(jesus.InfectedSampleBytes));

    TubranRun run = RunTubran({"--no-wait", "--scan", top / "tree", "--scan", top / "DISK.IMA:ro", "--scan",
                               top / "dl/GAME.COM", "--", "/KILL", "/NOMEM", "/NOWR"},
                              top.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    EXPECT_EQ(run.TubranRunErrors, "");
    const std::vector<std::string> expected = {
        "C:\\ lemezegység vizsgálata:",
        FindingLine("C:\\GAMES\\X.COM", jesus, jesus.InfectedSampleSuccess),
        "Ezen a lemezen: 2, Összesen: 2 file  Gyanús: 0, Vírusos: 1, Kiirtva: 1",
        "D:\\ lemezegység vizsgálata:",
        "Ezen a lemezen: 2, Összesen: 4 file  Gyanús: 0, Vírusos: 1, Kiirtva: 1",
        "E:\\ lemezegység vizsgálata:",
        FindingLine("E:\\GAME.COM", jesus, jesus.InfectedSampleSuccess),
        "Ezen a lemezen: 1, Összesen: 5 file  Gyanús: 0, Vírusos: 2, Kiirtva: 2",
    };
    EXPECT_EQ(WalkLines(run.TubranRunOutput), expected) << run.TubranRunOutput;
    EXPECT_EQ(ReadHostFile(top / "tree/GAMES/X.COM"), Text(jesus.InfectedSampleClean));
    EXPECT_EQ(ReadHostFile(top / "dl/GAME.COM"), Text(jesus.InfectedSampleClean));
    EXPECT_EQ(ReadHostFile(top / "dl/OTHER.COM"), Text(jesus.InfectedSampleBytes));
}

// A second path word that DOS would pass by, or a path beside several
// places, ends the run before anything is read: one line, the hint, exit
// code 2, not a file changed.
TEST(ScanTargetsEndToEnd, APathWordThatWouldNotBeWalkedEndsTheRunBeforeAnythingIsTouched) {
    ScratchDirectory top;
    MakeHostDirectory(top / "a");
    MakeHostDirectory(top / "b");
    WriteHostFile(top / "a/X.COM", Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes));
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--scan", top / "a", "--", "C:\\", "D:\\", "/KILL"},
         "A DOS csak az első szó útját vizsgálja, ezt nem (több helyhez több --scan kell): D:\\"},
        {{"--drive", "C=" + top / "a", "--drive", "D=" + top / "b", "--", "D:", "/KILL", "C:\\"},
         "A DOS csak az első szó útját vizsgálja, ezt nem (több helyhez több --scan kell): C:\\"},
        {{"--scan", top / "a", "--scan", top / "b", "--", "/KILL", "D:\\"},
         "Több --scan mellett minden meghajtó a gyökerétől kerül sorra, DOS-os út nem adható meg: D:\\"},
        {{"--scan", top / "a", "--scan", top / "b", "--drive", "Q=" + top / "b", "--", "/KILL"},
         "Több --scan mellett csak --floppy meghajtó állhat, mert minden fix és hálózati meghajtó sorra kerül: Q:"},
    };
    const std::map<std::string, std::string> before = FilesBelow(top.Path());
    for (const auto& [arguments, message] : cases) {
        TubranRun run = RunTubran(Joined({"--no-wait"}, arguments), top / "a");
        EXPECT_EQ(run.TubranRunExitCode, 2) << message;
        EXPECT_EQ(run.TubranRunErrors, "tubran: " + message + "\nPróbáld: tubran --help\n");
        EXPECT_EQ(run.TubranRunOutput, "") << message;
        EXPECT_TRUE(FilesBelow(top.Path()) == before) << message << ": a file was written";
    }
}

enum class Removed { No, Yes };

struct SingleFileCase {
    const char* SingleFileCaseName;
    std::vector<std::string> SingleFileCaseOptions;  // before --scan; the value is the file's path, plus this suffix
    const char* SingleFileCaseSuffix;
    Removed SingleFileCaseRemoved;
};

// A program file given to --scan is examined alone, in its own directory
// (through a link too), and /KILL writes that file: every other file
// beside it and below its directory stays as it was, and the run counts one
// file.  Read-only it is found and left.
TEST(ScanTargetsEndToEnd, ASingleFileIsExaminedAloneWhereItLies) {
    const SingleFileCase cases[] = {
        {"GAME.COM", {}, "", Removed::Yes},
        {"game.com", {}, "", Removed::Yes},
        {"LINK.COM", {}, "", Removed::Yes},
        {"GAME.COM", {}, ":ro", Removed::No},
        {"GAME.COM", {"--read-only"}, "", Removed::No},
    };
    InfectedSample jesus = InfectWithJesus(CleanComProgram(2000, 7));
    for (const SingleFileCase& test : cases) {
        ScratchDirectory top;
        MakeHostDirectory(top / "dl/SUB");
        const std::string name = test.SingleFileCaseName;
        const std::string target = name == "LINK.COM" ? "GAME.COM" : name;
        WriteHostFile(top / ("dl/" + target), Text(jesus.InfectedSampleBytes));
        if (name == "LINK.COM") ASSERT_EQ(symlink((top / "dl/GAME.COM").c_str(), (top / "LINK.COM").c_str()), 0);
        WriteHostFile(top / "dl/OTHER.COM", Text(jesus.InfectedSampleBytes));
        WriteHostFile(top / "dl/SUB/DEEP.COM", Text(jesus.InfectedSampleBytes));
        std::map<std::string, std::string> others = FilesBelow(top.Path());
        others.erase("dl/" + target);
        const std::string given = (name == "LINK.COM" ? top / name : top / ("dl/" + name)) + test.SingleFileCaseSuffix;
        TubranRun run = RunTubran(
            Joined(Joined(Joined({"--no-wait"}, test.SingleFileCaseOptions), {"--scan", given, "--", "/KILL"}), kQuietWords),
            top.Path());
        EXPECT_EQ(run.TubranRunExitCode, 0) << given << run.TubranRunErrors;
        EXPECT_EQ(run.TubranRunErrors, "") << given;
        bool removed = test.SingleFileCaseRemoved == Removed::Yes;
        const std::string dosName = "C:\\GAME.COM";
        std::vector<std::string> lines = WalkLines(run.TubranRunOutput);
        ASSERT_FALSE(lines.empty()) << given << run.TubranRunOutput;
        EXPECT_EQ(lines.front().rfind(dosName + jesus.InfectedSampleFinding, 0), 0u) << given << "\n" << lines.front();
        EXPECT_EQ(lines.back(), std::string("Gyanús: 0, Vírusos: 1, Kiirtva: ") + (removed ? "1" : "0") +
                                    ", Ezen a lemezen: 1, Összesen: 1 file")
            << given;
        EXPECT_EQ(ReadHostFile(top / ("dl/" + target)),
                  Text(removed ? jesus.InfectedSampleClean : jesus.InfectedSampleBytes))
            << given;
        std::map<std::string, std::string> after = FilesBelow(top.Path());
        after.erase("dl/" + target);
        EXPECT_TRUE(after == others) << given << ": another file was written";
    }
}

// A --scan run writes nothing where it scans: both bait files are written,
// measured and deleted in the run's own directory, and the report goes to
// the working directory; the file's directory holds what it held.
TEST(ScanTargetsEndToEnd, BesideASingleFileNothingIsWrittenAndTheReportGoesToTheWorkingDirectory) {
    ScratchDirectory top;
    MakeHostDirectory(top / "dl");
    const std::string clean = Text(CleanComProgram(1500, 4));
    WriteHostFile(top / "dl/GAME.COM", clean);
    WriteHostFile(top / "dl/NOTES.TXT", "x");
    TubranRun run = RunTubran({"--no-wait", "--scan", top / "dl/GAME.COM", "--", "/REPORT", "/NOMEM"}, top.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    for (const char* line : {".EXE file teszt rendben!", ".COM file teszt rendben!",
                             "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << run.TubranRunOutput;
    std::map<std::string, std::string> files = FilesBelow(top.Path());
    ASSERT_EQ(files.count("TUBRAN.BAJ"), 1u) << "no report";
    EXPECT_NE(files["TUBRAN.BAJ"].find(Cp437("Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file")),
              std::string::npos);
    files.erase("TUBRAN.BAJ");
    const std::map<std::string, std::string> expected = {{"dl/GAME.COM", clean}, {"dl/NOTES.TXT", "x"}};
    EXPECT_TRUE(files == expected) << "a bait file or another file was left";
}

// A file that is an archive is no drive: given alone it is one file, as
// any other, and with --open-archives its members are walked.
TEST(ScanTargetsEndToEnd, AnArchiveGivenAloneIsOneFileOrWithOpenArchivesItsMembers) {
    HostTest::TestTree tree;
    InfectedSample jesus = InfectWithJesus(CleanComProgram(2000, 9));
    MakeHostDirectory(tree.Path("dl"));
    std::string archive = ContainerTest::MakeZip(tree, "dl/GAMES.ZIP", {{"X.COM", jesus.InfectedSampleBytes}});
    WriteHostFile(tree.Path("dl/OTHER.COM"), Text(jesus.InfectedSampleBytes));
    struct ArchiveCase {
        std::vector<std::string> ArchiveCaseOptions;
        std::vector<std::string> ArchiveCaseWords;
        std::vector<std::string> ArchiveCaseLines;  // the findings and the totals
    };
    const ArchiveCase cases[] = {
        {{}, {"/ALL"}, {"Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file"}},
        {{"--open-archives"},
         {},
         {FindingLine("C:\\GAMES.ZIP\\X.COM", jesus),
          "Gyanús: 0, Vírusos: 1, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file"}},
    };
    for (const ArchiveCase& test : cases) {
        std::vector<std::string> arguments = Joined({"--no-wait"}, test.ArchiveCaseOptions);
        arguments.insert(arguments.end(), {"--scan", archive, "--"});
        TubranRun run = RunTubran(Joined(Joined(arguments, test.ArchiveCaseWords), kQuietWords), tree.Path());
        EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
        EXPECT_EQ(run.TubranRunErrors, "");
        EXPECT_EQ(WalkLines(run.TubranRunOutput), test.ArchiveCaseLines) << run.TubranRunOutput;
    }
    EXPECT_EQ(ReadHostFile(tree.Path("dl/OTHER.COM")), Text(jesus.InfectedSampleBytes));
}

struct ExcludeCase {
    std::vector<std::string> ExcludeCasePatterns;
    std::vector<std::string> ExcludeCaseFound;  // the DOS names found, in the walk's order
    uint32_t ExcludeCaseFiles;                  // files the walk counted
};

// An excluded pattern matches a host path below the drive's directory,
// '/' between names and a "*" not reaching over one, or an entry's own
// name: a directory matched is not entered, a file matched not examined
// (nor counted), and /KILL leaves both as they were.  Several patterns add
// up.
TEST(ScanTargetsEndToEnd, AnExcludedEntryIsNeitherEnteredNorExaminedNorWritten) {
    InfectedSample jesus = InfectWithJesus(CleanComProgram(2500, 3));
    const std::vector<std::string> files = {"X.COM", "old/Y.COM", "GAMES/Z.COM", "GAMES/old/W.COM", "GAMES/keep.bak.COM"};
    const std::string x = "C:\\X.COM", keep = "C:\\GAMES\\KEEPBA~1.COM", z = "C:\\GAMES\\Z.COM",
                      w = "C:\\GAMES\\OLD\\W.COM", y = "C:\\OLD\\Y.COM";
    // In the order of a sorted walk: a directory's files, then its
    // subdirectories by name.
    const ExcludeCase cases[] = {
        {{}, {x, keep, z, w, y}, 5},
        {{"old"}, {x, keep, z}, 3},
        {{"GAMES/old"}, {x, keep, z, y}, 4},
        {{"GAMES/*"}, {x, y}, 2},
        {{"*/old"}, {x, keep, z, y}, 4},
        {{"*.bak.*", "X.COM"}, {z, w, y}, 3},
        {{"[A-Z].COM"}, {keep}, 1},
        {{"OLD"}, {x, keep, z, w, y}, 5},
    };
    for (const ExcludeCase& test : cases) {
        ScratchDirectory top;
        MakeHostDirectory(top / "tree/old");
        MakeHostDirectory(top / "tree/GAMES/old");
        for (const std::string& file : files) WriteHostFile(top / ("tree/" + file), Text(jesus.InfectedSampleBytes));
        std::vector<std::string> arguments{"--no-wait", "--sorted"};
        std::string patterns;
        for (const std::string& pattern : test.ExcludeCasePatterns) {
            arguments.insert(arguments.end(), {"--exclude", pattern});
            patterns += pattern + " ";
        }
        arguments.insert(arguments.end(), {"--scan", top / "tree", "--", "/KILL"});
        TubranRun run = RunTubran(Joined(arguments, kQuietWords), top.Path());
        EXPECT_EQ(run.TubranRunExitCode, 0) << patterns << run.TubranRunErrors;
        std::vector<std::string> expected;
        for (const std::string& name : test.ExcludeCaseFound)
            expected.push_back(FindingLine(name, jesus, jesus.InfectedSampleSuccess));
        const std::string count = std::to_string(test.ExcludeCaseFound.size());
        const std::string seen = std::to_string(test.ExcludeCaseFiles);
        expected.push_back("Gyanús: 0, Vírusos: " + count + ", Kiirtva: " + count + ", Ezen a lemezen: " + seen +
                           ", Összesen: " + seen + " file");
        EXPECT_EQ(WalkLines(run.TubranRunOutput), expected) << patterns << "\n" << run.TubranRunOutput;
        size_t cleaned = 0;
        for (const std::string& file : files)
            if (ReadHostFile(top / ("tree/" + file)) == Text(jesus.InfectedSampleClean)) ++cleaned;
            else EXPECT_EQ(ReadHostFile(top / ("tree/" + file)), Text(jesus.InfectedSampleBytes)) << patterns << file;
        EXPECT_EQ(cleaned, test.ExcludeCaseFound.size()) << patterns;
    }
}

}  // namespace
