// Runs under a tight limit on open descriptors, as `ulimit -n` sets it: the
// program holds descriptors only to save work later (closes put off, the
// directories of searches and of the path followed last, archives opened),
// and gives them back when an open meets the limit.  So a run under the
// limit walks the whole tree, finds and removes what a run without it does,
// with the same screen, findings and changed files; and what it still
// cannot open is said and counted, never passed by in silence.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

extern char** environ;

namespace {

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

const uint32_t kStamp = ContainerTest::DosStamp(1994, 3, 15, 11, 16, 32);

// The program with its soft and hard limit on descriptors at `limit`,
// holding nothing of the test's own beyond its three standard ones, so
// that the limit leaves it the same room on every machine.
TubranRun RunUnderOpenFileLimit(int limit, const std::vector<std::string>& arguments, const std::string& directory) {
    ScratchDirectory io;
    WriteHostFile(io / "stdin", "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (io / "stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (io / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (io / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<std::string> words{"timeout", "60", "prlimit", "--nofile=" + std::to_string(limit), "--",
                                   TUBRAN_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    TubranRun run;
    pid_t child = 0;
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    waitpid(child, &status, 0);
    run.TubranRunExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.TubranRunOutput = ReadHostFile(io / "stdout");
    run.TubranRunErrors = ReadHostFile(io / "stderr");
    return run;
}

// Without a limit worth the name.
constexpr int kRoomyLimit = 1024;

// A tree of several levels: in each directory a few clean programs, an
// infected one and a text; a directory of more programs than the tight
// limits leave descriptors; and a ZIP holding infected programs, one of
// them in a directory of its own.
class OpenFileLimitTree : public ::testing::Test {
protected:
    void SetUp() override {
        const char* const directories[] = {"GAMES", "GAMES/ARCADE", "GAMES/ARCADE/OLD", "GAMES/ARCADE/OLD/DEMO",
                                           "GAMES/ARCADE/OLD/DEMO/LEVELS", "DOS", "DOS/UTIL", "TEXTS"};
        const InfectedSample samples[] = {InfectWithJesus(CleanComProgram(4000, 41)),
                                          InfectWithComCom(CleanComProgram(5000, 42)),
                                          InfectWithLegozz(CleanExeProgram(20000, 43)),
                                          InfectWithPifPaf(CleanExeProgram(30000, 44)),
                                          InfectWithAndromeda(CleanComProgram(2000, 45)),
                                          InfectWithAntiWin(CleanComProgram(6000, 46))};
        uint32_t seed = 100;
        size_t sample = 0;
        for (const char* directory : directories) {
            std::string folder = std::string(directory) + "/";
            const InfectedSample& infected = samples[sample++ % std::size(samples)];
            bool exe = infected.InfectedSampleBytes[0] == 'M';
            m_tree[folder + (exe ? "SICK.EXE" : "SICK.COM")] = Text(infected.InfectedSampleBytes);
            for (int index = 0; index < 3; ++index)
                m_tree[folder + "TOOL" + std::to_string(index) + ".COM"] = Text(CleanComProgram(1500, seed++));
            m_tree[folder + "READ.ME"] = "Olvass el!\r\n";
        }
        for (int index = 0; index < 16; ++index)
            m_tree["DOS/UTIL/PROG" + std::to_string(index) + ".EXE"] = Text(CleanExeProgram(6000, seed++));
        using ContainerTest::MakeZip;
        m_tree["ARCHIVE/PACKS.ZIP"] = Text(ContainerTest::ReadHostFile(
            MakeZip(m_staging, "packs.zip",
                    {{"PACK/EDIT.COM", InfectWithComCom(CleanComProgram(3000, 47)).InfectedSampleBytes, kStamp, true},
                     {"MORE.COM", InfectWithAndromeda(CleanComProgram(2500, 48)).InfectedSampleBytes, kStamp, true},
                     {"SORT.COM", CleanComProgram(2500, 49), kStamp, true}})));
    }

    // The tree written afresh at the same place, so that two runs see the
    // same names, paths and directory order.
    void PutTreeBack() const {
        std::filesystem::remove_all(Drive());
        for (const auto& [path, bytes] : m_tree) {
            MakeHostDirectory(std::filesystem::path(Drive() + "/" + path).parent_path().string());
            WriteHostFile(Drive() + "/" + path, bytes);
        }
    }

    [[nodiscard]] std::string Drive() const { return m_place / "drive"; }

    struct LimitedRun {
        TubranRun LimitedRunResult;
        std::string LimitedRunFindings;
        std::string LimitedRunScreen;
        std::map<std::string, std::string> LimitedRunFiles;
    };

    LimitedRun Run(int limit, const std::vector<std::string>& hostOptions, const std::vector<std::string>& words) {
        PutTreeBack();
        std::vector<std::string> arguments{"--no-wait", "--findings-status", "--findings", m_place / "findings.jsonl",
                                           "--screen-dump", m_place / "screen.bin", "--drive", "C=" + Drive()};
        arguments.insert(arguments.end(), hostOptions.begin(), hostOptions.end());
        arguments.push_back("--");
        arguments.insert(arguments.end(), words.begin(), words.end());
        LimitedRun run{RunUnderOpenFileLimit(limit, arguments, m_place.Path()), "", "", {}};
        run.LimitedRunFindings = ReadHostFile(m_place / "findings.jsonl");
        run.LimitedRunScreen = ReadHostFile(m_place / "screen.bin");
        run.LimitedRunFiles = FilesBelow(Drive());
        return run;
    }

    std::map<std::string, std::string> m_tree;
    HostTest::TestTree m_staging;
    ScratchDirectory m_place;
};

struct LimitCase {
    const char* LimitCaseName;
    int LimitCaseLimit;
    std::vector<std::string> LimitCaseOptions;
    std::vector<std::string> LimitCaseWords;
    const char* LimitCaseTotals;
};

// The limits of the runs that went wrong: at 12 with archives opened the
// walk stopped after the first directory and the findings lost their
// paths; at 10 the removals' reopening met the limit and said that files
// could not be written.  Eight is as tight as it gets: the three standard
// descriptors, the drive's directory, the findings file, the file being
// removed, and a directory with its parent while a path is followed; with
// archives opened, the loading of their readers then finds no room once
// the walk is under way.
TEST_F(OpenFileLimitTree, ARunUnderATightLimitOnOpenFilesScansAndRemovesAllThatARunWithoutOneDoes) {
    const LimitCase cases[] = {
        {"archives opened",
         12,
         {"--open-archives"},
         {"C:\\"},
         "Gyanús: 0, Vírusos: 10, Kiirtva: 0, Ezen a lemezen: 59, Összesen: 59 file"},
        {"archives opened at eight",
         8,
         {"--open-archives"},
         {"C:\\"},
         "Gyanús: 0, Vírusos: 10, Kiirtva: 0, Ezen a lemezen: 59, Összesen: 59 file"},
        {"removal", 10, {}, {"C:\\", "/KILL"}, "Gyanús: 0, Vírusos: 8, Kiirtva: 8, Ezen a lemezen: 57, Összesen: 57 file"},
        {"removal at eight",
         8,
         {},
         {"C:\\", "/KILL"},
         "Gyanús: 0, Vírusos: 8, Kiirtva: 8, Ezen a lemezen: 57, Összesen: 57 file"},
    };
    for (const LimitCase& test : cases) {
        SCOPED_TRACE(test.LimitCaseName);
        LimitedRun roomy = Run(kRoomyLimit, test.LimitCaseOptions, test.LimitCaseWords);
        ASSERT_EQ(roomy.LimitedRunResult.TubranRunExitCode, 1) << roomy.LimitedRunResult.TubranRunErrors;
        std::vector<std::string> lines = LogLines(roomy.LimitedRunResult.TubranRunOutput);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), test.LimitCaseTotals);

        LimitedRun tight = Run(test.LimitCaseLimit, test.LimitCaseOptions, test.LimitCaseWords);
        EXPECT_EQ(tight.LimitedRunResult.TubranRunExitCode, 1);
        EXPECT_EQ(tight.LimitedRunResult.TubranRunErrors, "");
        EXPECT_EQ(tight.LimitedRunResult.TubranRunOutput, roomy.LimitedRunResult.TubranRunOutput);
        EXPECT_EQ(tight.LimitedRunFindings, roomy.LimitedRunFindings);
        EXPECT_TRUE(tight.LimitedRunScreen == roomy.LimitedRunScreen) << "the final screens differ";
        EXPECT_TRUE(tight.LimitedRunFiles == roomy.LimitedRunFiles) << "the files left differ";
    }
}

// At six only one descriptor is left beside the standard ones, the drive's
// directory and the findings file: the root can be listed, but neither a
// program in it nor a subdirectory opened.  Each is named on standard
// error and in the findings, and the run's status under --findings-status
// tells that something was not read, though nothing infected was found.
TEST(OpenFileLimitEndToEnd, WhatALimitTooTightLeavesUnopenedIsSaidAndCountedAsAFinding) {
    ScratchDirectory place;
    MakeHostDirectory(place / "drive/SUB");
    WriteHostFile(place / "drive/A.COM", Text(InfectWithJesus(CleanComProgram(4000, 51)).InfectedSampleBytes));
    WriteHostFile(place / "drive/NOTE.TXT", "Olvass el!\r\n");
    WriteHostFile(place / "drive/SUB/B.COM", Text(InfectWithComCom(CleanComProgram(5000, 52)).InfectedSampleBytes));
    const std::pair<std::vector<std::string>, int> cases[] = {{{"--findings-status"}, 1}, {{}, 0}};
    for (const auto& [statusOption, exitCode] : cases) {
        SCOPED_TRACE(statusOption.empty() ? "without --findings-status" : "with --findings-status");
        std::vector<std::string> arguments{"--no-wait", "--sorted", "--findings", place / "findings.jsonl", "--drive",
                                           "C=" + (place / "drive")};
        arguments.insert(arguments.end(), statusOption.begin(), statusOption.end());
        arguments.insert(arguments.end(), {"--", "C:\\", "/NOMEM", "/NOWR"});
        TubranRun run = RunUnderOpenFileLimit(6, arguments, place.Path());
        EXPECT_EQ(run.TubranRunExitCode, exitCode);
        EXPECT_EQ(run.TubranRunErrors,
                  "tubran: túl sok a nyitott file, nem nyitható meg: C:\\A.COM\n"
                  "tubran: túl sok a nyitott file, nem nyitható meg: C:\\SUB\n");
        EXPECT_EQ(FindingsFields(place / "findings.jsonl", "event,dos_name,path,reason"),
                  (std::vector<std::string>{"unreadable|C:\\A.COM|A.COM|too-many-open-files", "note|C:\\A.COM|A.COM|-",
                                            "unreadable|C:\\SUB|SUB|too-many-open-files", "end|-|-|-"}));
        std::vector<std::string> lines = LogLines(run.TubranRunOutput);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file");
    }
}

}  // namespace
