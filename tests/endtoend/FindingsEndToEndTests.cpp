// --findings and --findings-status over real trees: what a script reads of a
// run, parsed by Python's json module, the exit status it acts on, and a
// findings file that fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/DiskImages.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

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

const std::string kFindingsUnwritable = "tubran: a leletek file-ja nem írható: ";
constexpr time_t kFileTime = 763732592;  // 15 March 1994, an even second

std::string FindingsFifo(const ScratchDirectory& folder) {
    std::string fifo = folder / "findings.fifo";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    return fifo;
}

struct FailingFileCase {
    const char* FailingFileWhat;
    bool FailingFileUnderLimit;  // a findings file in a folder, under a 1 KiB file-size limit
};

// A findings file that stops taking lines, on /dev/full or on a disk that
// fills up (a file-size limit stands for the full disk; the short write at
// the limit goes on until the write fails), ends the run with the message
// and exit code 2.  The removal under way when the line about it fails is
// finished first, its stamps back; the files after it are not touched.
TEST(FindingsEndToEnd, AFindingsFileThatStopsTakingLinesEndsTheRunOnceTheRemovalIsDone) {
    const FailingFileCase cases[] = {{"/dev/full", false}, {"a full disk", true}};
    InfectedSample sample = InfectWithJesus(CleanComProgram(1000));
    const std::string names = "ABCDEFGHIJ";
    for (const FailingFileCase& test : cases) {
        ScratchDirectory drive;
        ScratchDirectory output;
        for (char name : names) {
            std::string path = drive / (std::string(1, name) + ".COM");
            WriteHostFile(path, Text(sample.InfectedSampleBytes));
            const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        std::string findings = test.FailingFileUnderLimit ? output / "findings.jsonl" : "/dev/full";
        std::vector<std::string> command = {TUBRAN_BINARY, "--no-wait", "--sorted", "--drive", "C=" + drive.Path(),
                                            "--findings", findings, "--", "C:\\", "/KILL", "/NOMEM", "/NOWR"};
        if (test.FailingFileUnderLimit)
            command.insert(command.begin(), {"bash", "-c", "ulimit -f 1 && exec \"$0\" \"$@\" >/dev/null"});
        TubranRun run = RunCommand(command, output.Path());
        EXPECT_EQ(run.TubranRunExitCode, 2) << test.FailingFileWhat;
        EXPECT_EQ(run.TubranRunErrors, kFindingsUnwritable + findings + "\n") << test.FailingFileWhat;

        size_t linesWritten = 0;
        if (test.FailingFileUnderLimit) {
            std::string written = ReadHostFile(findings);
            EXPECT_EQ(written.size(), 1024u) << test.FailingFileWhat;
            linesWritten = LogLines(written).size() - 1;  // the last one cut at the limit
        }
        // Each file clean (C) or as it was (I), byte for byte, with its time.
        std::string states;
        for (char name : names) {
            std::string path = drive / (std::string(1, name) + ".COM");
            std::string bytes = ReadHostFile(path);
            states += bytes == Text(sample.InfectedSampleClean) ? 'C' : bytes == Text(sample.InfectedSampleBytes) ? 'I' : '?';
            struct stat status {};
            ASSERT_EQ(stat(path.c_str(), &status), 0);
            EXPECT_EQ(status.st_mtim.tv_sec, kFileTime) << test.FailingFileWhat << " " << name;
        }
        EXPECT_EQ(states, std::string(linesWritten + 1, 'C') + std::string(names.size() - linesWritten - 1, 'I'))
            << test.FailingFileWhat;
    }
}

// A FIFO that no one reads would hold the run before it begins, for ever:
// it is refused at once, before anything is read or written (no bait file).
TEST(FindingsEndToEnd, AFindingsFifoWithoutAReaderIsRefusedAtOnce) {
    ScratchDirectory drive;
    ScratchDirectory output;
    WriteHostFile(drive / "X.COM", Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes));
    std::string fifo = FindingsFifo(output);
    TubranRun run = RunCommand({"timeout", "60", TUBRAN_BINARY, "--no-wait", "--drive", "C=" + drive.Path(), "--findings",
                                fifo, "--", "C:\\", "/KILL", "/NOMEM"},
                               drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 2);
    EXPECT_EQ(run.TubranRunErrors, kFindingsUnwritable + fifo + "\n");
    EXPECT_EQ(run.TubranRunOutput, "");
    EXPECT_EQ(FilesBelow(drive.Path()),
              (std::map<std::string, std::string>{{"X.COM", Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes)}}));
}

// A reader of the FIFO that goes away after the first line: the next line
// fails (SIGPIPE must not end the run without a word), and the run ends
// with the message and exit code 2.  The diskette prompt of /MANY holds
// the run between the two walks while the reader goes.
TEST(FindingsEndToEnd, AFindingsReaderThatGoesAwayEndsTheRunWithTheMessage) {
    ScratchDirectory floppy;
    ScratchDirectory output;
    WriteHostFile(floppy / "X.COM", Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes));
    std::string fifo = FindingsFifo(output);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    BackgroundTubran run({"--no-wait", "--floppy", "A=" + floppy.Path(), "--findings", fifo, "--", "/REM", "/MANY",
                          "/NOMEM", "/NOWR"},
                         output.Path());
    std::string first;
    while (first.find('\n') == std::string::npos) {
        pollfd waited{reader, POLLIN, 0};
        ASSERT_EQ(poll(&waited, 1, 60000), 1) << "no line came";
        char bytes[4096];
        ssize_t got = read(reader, bytes, sizeof bytes);
        ASSERT_GT(got, 0) << "the FIFO was closed";
        first.append(bytes, static_cast<size_t>(got));
    }
    close(reader);
    EXPECT_EQ(first.rfind("{\"event\":\"infected\",\"dos_name\":\"A:\\\\X.COM\"", 0), 0u) << first;
    run.SendKeys(" \x1b");
    EXPECT_EQ(run.WaitForEnd(60), 2) << run.Errors();
    EXPECT_EQ(run.EndingSignal(), 0);
    EXPECT_EQ(run.Errors(), kFindingsUnwritable + fifo + "\n");
}

}  // namespace
