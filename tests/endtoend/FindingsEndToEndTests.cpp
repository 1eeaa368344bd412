// --findings and --findings-status over real trees: what a script reads of a
// run, parsed by Python's json module, and the exit status it acts on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/endtoend/EndToEnd.h"
#include "tests/fixtures/InfectedSamples.h"

namespace {

// Runs the program over scratch trees of generated programs and checks what a script would see of
// it. Each test writes its tree first, maps it as C:, starts the program and then compares the
// exit status, the findings objects and, where it matters, the DOS output. The samples are byte
// strings, so they pass through Text before they are written to the host. Trees are local to a
// test, so no test depends on what another left behind.
std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(FindingsEndToEnd, EachFindingIsAnObjectWithItsHostPathAndTheLastOneHoldsTheTotals) {
    ScratchDirectory drive;
    MakeHostDirectory(drive / "games");
    // The quotes have to be escaped in JSON, and the long name does not fit 8.3, so dos_name and
    // path must differ for this file.
    WriteHostFile(drive / "games/Long \"Quoted\" Name.com", Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes));
    WriteHostFile(drive / "games/CLEAN.COM", Text(CleanComProgram(1000)));
    // The findings go to a directory outside the mapped one, so the walk of C: cannot meet its own
    // output.
    ScratchDirectory output;
    std::string findings = output / "findings.jsonl";
    // /NOWR is left out here, so the two baits are tested as well and their objects come before
    // the first finding.
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "--findings", findings, "--", "C:\\",
                               "/KILL", "/NOMEM"},
                              drive.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    std::vector<std::string> objects =
        FindingsFields(findings, "event,drive,dos_name,path,virus,action,stamps_kept,bait,result");
    std::vector<std::string> expected = {
        "bait|-|-|-|-|-|-|tst!fil.exe|clean",
        "bait|-|-|-|-|-|-|user@example.com|clean",
        "infected|C|C:\\GAMES\\LONG_Q~1.COM|games/Long \"Quoted\" Name.com|Jesus|removed|True|-|-",
    };
    // Three expected objects and the closing one make four. The check is fatal because the loop
    // and absolute[2] below index by position.
    ASSERT_EQ(objects.size(), expected.size() + 1) << run.TubranRunOutput;
    for (size_t index = 0; index < expected.size(); ++index) EXPECT_EQ(objects[index], expected[index]);
    // The baits are not counted: files is 2 for the infected program and CLEAN.COM.
    EXPECT_EQ(FindingsFields(findings, "event,files,suspicious,infected,removed,exit_code").back(),
              "end|2|0|1|1|0");
    std::vector<std::string> absolute = FindingsFields(findings, "absolute_path");
    const std::string hostPath = "/games/Long \"Quoted\" Name.com";
    // Without this guard a shorter path would wrap the unsigned start given to substr. Index 2 is
    // the infected file, after the two baits.
    ASSERT_GT(absolute[2].size(), hostPath.size());
    EXPECT_EQ(absolute[2].substr(absolute[2].size() - hostPath.size()), hostPath);
    EXPECT_EQ(absolute[2][0], '/');
}

TEST(FindingsEndToEnd, FindingsStatusIsOneOnlyForARunWithFindingsThatWouldEndWithZero) {
    struct Case {
        const char* What;
        bool Infected;
        bool Status;
        std::vector<std::string> Extra;  // DOS words besides the path
        int ExitCode;
    };
    const Case cases[] = {
        {"infected, status asked", true, true, {}, 1},
        {"infected, DOS codes", true, false, {}, 0},
        {"clean, status asked", false, true, {}, 0},
        {"removed still counts as found", true, true, {"/KILL"}, 1},
    };
    for (const Case& test : cases) {
        // A fresh drive for each case, since the /KILL case changes the file it finds.
        ScratchDirectory drive;
        ByteString program = test.Infected ? InfectWithAntiWin(CleanComProgram(1000)).InfectedSampleBytes
                                           : CleanComProgram(1000);
        WriteHostFile(drive / "X.COM", Text(program));
        std::vector<std::string> arguments = {"--no-wait", "--drive", "C=" + drive.Path()};
        // Host options have to stand before the "--" pushed next; words after it belong to DOS.
        if (test.Status) arguments.push_back("--findings-status");
        arguments.insert(arguments.end(), {"--", "C:\\", "/NOMEM", "/NOWR"});
        arguments.insert(arguments.end(), test.Extra.begin(), test.Extra.end());
        TubranRun run = RunTubran(arguments, drive.Path());
        EXPECT_EQ(run.TubranRunExitCode, test.ExitCode) << test.What << "\n" << run.TubranRunErrors;
        // The DOS screen is the same either way.
        EXPECT_EQ(LogLines(run.TubranRunOutput).back().rfind("Gyanús: ", 0), 0u) << test.What;
    }
}

TEST(FindingsEndToEnd, DashWritesTheObjectsToStandardErrorAndAnUnwritableFileIsRefused) {
    ScratchDirectory drive;
    WriteHostFile(drive / "X.COM", Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes));
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "--findings", "-", "--", "C:\\", "/NOMEM",
                               "/NOWR"},
                              drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0);
    std::vector<std::string> lines = LogLines(run.TubranRunErrors);
    // /NOWR suppresses the baits, so standard error holds one finding and the closing object, with
    // nothing else between them.
    ASSERT_EQ(lines.size(), 2u) << run.TubranRunErrors;
    // Twenty-one characters reach the quote that opens the second key, so event is pinned as the
    // first key.
    EXPECT_EQ(lines[0].substr(0, 21), "{\"event\":\"infected\",\"");
    EXPECT_EQ(lines[1].substr(0, 15), "{\"event\":\"end\",");

    // The directory "none" does not exist, so the file cannot be created; the run must end with 2,
    // not go on without its findings.
    TubranRun refused = RunTubran({"--drive", "C=" + drive.Path(), "--findings", drive / "none/f.jsonl"}, drive.Path());
    EXPECT_EQ(refused.TubranRunExitCode, 2);
    EXPECT_EQ(refused.TubranRunErrors, "tubran: a leletek file-ja nem írható: " + (drive / "none/f.jsonl") + "\n");
}

}  // namespace
