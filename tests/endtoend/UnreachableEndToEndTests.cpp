// What a walk cannot reach as DOS paths: the files below the directories it
// does not enter, deeper than a walk goes or on paths longer than it holds.
// Counted on the host, said once on standard error and in the findings'
// last object; the DOS screen and exit code are as they were.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

// `levels` nested directories of one name, each holding F.COM; the host
// path of the deepest.
std::string MakeNestedTree(const ScratchDirectory& drive, const std::string& name, int levels,
                           const std::string& program) {
    std::string path = drive.Path();
    for (int level = 0; level < levels; ++level) {
        // A short name gets the level number, so D becomes D1, D2 and so on. ABCDEFGH.IJK stays
        // the same at each level, since a digit after it would break the 8.3 form. Each such level
        // adds 13 characters with its separator: "C:" and six of them make 80, a seventh 93, and
        // the case expects the walk to stop between the two.
        path += "/" + name + (name.size() < 8 ? std::to_string(level + 1) : "");
        MakeHostDirectory(path);
        WriteHostFile(path + "/F.COM", program);
    }
    return path;
}

struct UnreachableCase {
    const char* UnreachableWhat;
    // The lambdas below capture nothing, so they convert to this plain pointer; the programs they
    // write are namespace constants for that reason. ASSERT_EQ needs the void return, and its
    // failure leaves only the lambda, not the test.
    void (*UnreachableMake)(const ScratchDirectory& drive);
    std::string UnreachableTotals;  // the last line of the screen
    // Compared with the whole of standard error, so any further message fails the case.
    std::string UnreachableErrors;
    // The order must match the field list given to FindingsFields: "15|0|5|0" is 15 files scanned,
    // none infected, 5 unreachable, exit code 0.
    std::string UnreachableEnd;  // files|infected|unreachable|exit_code of the findings' last object
};

// In a 17-level tree of this program the copies in D1 to D15 are reported as infected, while those
// in D16 and D17 only count as unreachable.
const std::string kJesus = Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes);
const std::string kClean = Text(CleanComProgram(500));

std::string Unreachable(int count) {
    return "tubran: " + std::to_string(count) +
           " file nem volt elérhető DOS-útként (túl mély könyvtárban vagy túl hosszú úton)\n";
}

TEST(UnreachableEndToEnd, TheFilesBelowDirectoriesTheWalkDoesNotEnterAreCountedAndSaidOnce) {
    // The root holds no file, so the root and D1 to D15 give sixteen levels but 15 files. Of
    // twenty levels, D16 to D20 are left over, hence the 5.
    const UnreachableCase cases[] = {
        {"sixteen levels with the root are walked, the five below are not",
         [](const ScratchDirectory& drive) { MakeNestedTree(drive, "D", 20, kClean); },
         "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 15, Összesen: 15 file", Unreachable(5), "15|0|5|0"},
        {"below the limit every file of the tree counts, links none",
         [](const ScratchDirectory& drive) {
             // D16 and D17 are already too deep, so their two F.COM and the two files in A/B make
             // the 4.
             std::string deepest = MakeNestedTree(drive, "D", 17, kClean);
             MakeHostDirectory(deepest + "/A");
             MakeHostDirectory(deepest + "/A/B");
             WriteHostFile(deepest + "/A/B/ONE.TXT", "1");
             WriteHostFile(deepest + "/A/B/TWO.EXE", "2");
             ASSERT_EQ(symlink("F.COM", (deepest + "/LINK.COM").c_str()), 0);
             // Points back at the drive's root: a count that followed it would go round the tree
             // again.
             ASSERT_EQ(symlink(drive.Path().c_str(), (deepest + "/A/LOOP").c_str()), 0);
         },
         "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 15, Összesen: 15 file", Unreachable(4), "15|0|4|0"},
        {"an infected file out of reach is not found, and counted",
         [](const ScratchDirectory& drive) { MakeNestedTree(drive, "D", 17, kJesus); },
         "Gyanús: 0, Vírusos: 15, Kiirtva: 0, Ezen a lemezen: 15, Összesen: 15 file", Unreachable(2), "15|15|2|0"},
        {"a path longer than a walk holds",
         [](const ScratchDirectory& drive) { MakeNestedTree(drive, "ABCDEFGH.IJK", 8, kClean); },
         "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 6, Összesen: 6 file", Unreachable(2), "6|0|2|0"},
        {"an empty directory out of reach holds nothing to count",
         [](const ScratchDirectory& drive) {
             // D15 is the last level walked, so EMPTY is the first directory not entered.
             std::string deepest = MakeNestedTree(drive, "D", 15, kClean);
             MakeHostDirectory(deepest + "/EMPTY");
             MakeHostDirectory(deepest + "/EMPTY/INSIDE");
         },
         "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 15, Összesen: 15 file", "", "15|0|0|0"},
        {"a tree within reach",
         [](const ScratchDirectory& drive) { MakeNestedTree(drive, "D", 3, kClean); },
         "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 3, Összesen: 3 file", "", "3|0|0|0"},
    };
    for (const UnreachableCase& test : cases) {
        ScratchDirectory drive;
        test.UnreachableMake(drive);
        // The findings go to a directory of their own, because a file written below the drive
        // could be scanned and change the totals.
        ScratchDirectory output;
        std::string findings = output / "findings.jsonl";
        TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "--findings", findings, "--", "C:\\",
                                   "/NOMEM", "/NOWR"},
                                  drive.Path());
        EXPECT_EQ(run.TubranRunExitCode, 0) << test.UnreachableWhat;
        EXPECT_EQ(run.TubranRunErrors, test.UnreachableErrors) << test.UnreachableWhat;
        std::vector<std::string> lines = LogLines(run.TubranRunOutput);
        // Guards back() on an empty vector; a failure here ends the whole test, so later cases do
        // not run.
        ASSERT_FALSE(lines.empty()) << test.UnreachableWhat;
        EXPECT_EQ(lines.back(), test.UnreachableTotals) << test.UnreachableWhat;
        std::vector<std::string> end = FindingsFields(findings, "files,infected,unreachable,exit_code");
        ASSERT_FALSE(end.empty()) << test.UnreachableWhat;
        EXPECT_EQ(end.back(), test.UnreachableEnd) << test.UnreachableWhat;
    }
}

}  // namespace
