// A removal stopped dead at any moment must leave a program that DOS can
// still run: the infected file as it was, the program's own start over the
// dead virus body (the start is back, the cut not yet made), or the clean
// program.  These tests run a /KILL removal of each virus on the host build
// and kill it with SIGKILL after each system call of its main thread in
// turn, from a little before the file is opened for writing to the end of
// the run, then look at the file byte for byte.  A second run over the
// killed tree must then finish the job: the original is disinfected, the
// clean file stays clean, and the program's start over the dead body is
// left as it is (the start no longer leads into the body, so nothing
// recognises it).
//
// The kill points before the opening for writing can only find the
// original (the file is open for reading only there); a few of them show
// that the count lines up and cover the attribute change that comes just
// before the opening.  Further back the program only reads the file: those
// points would cost run time and could find nothing else.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>
#include <memory>
#include <chrono>
#include <sstream>

#include "tests/crash/CrashCases.h"
#include "tests/crash/SyscallTracer.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/ScratchFiles.h"

namespace {

constexpr size_t kKillPointsBeforeWriteOpen = 12;

ByteString ReadBytes(const std::string& path) {
    std::string text = ReadHostFile(path);
    return ByteString(text.begin(), text.end());
}

std::vector<std::string> KillArguments(const std::string& root) {
    return {"--no-wait", "--drive", "C=" + root, "--", "C:\\", "/KILL", "/NOMEM", "/NOWR"};
}

// The host build trusts a directory listing only when the directory has
// not changed for a moment (a change within the file system's time stamp
// granularity could go unseen), and lists an untrusted one again: a tree
// made just before a run would make the run's calls depend on how soon it
// starts.  Trees are made first and run once they are settled.
void LetTreesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }

// A scratch tree holding just the case's infected file.
class CrashTree {
public:
    explicit CrashTree(const CrashCase& crash) : m_crash(crash) {
        const ByteString& bytes = crash.CrashCaseSample.InfectedSampleBytes;
        WriteHostFile(FilePath(), std::string(bytes.begin(), bytes.end()));
    }
    std::string FilePath() const { return m_tree / m_crash.CrashCaseFileName; }
    ByteString FileBytes() const { return ReadBytes(FilePath()); }
    TracedCommand KillCommand() const {
        std::vector<std::string> words{TUBRAN_BINARY};
        for (const std::string& word : KillArguments(m_tree.Path())) words.push_back(word);
        return TracedCommand{words, m_tree.Path(), m_crash.CrashCaseFileName, nullptr};
    }
    TubranRun RunAgain() const { return RunTubran(KillArguments(m_tree.Path()), m_tree.Path()); }

private:
    const CrashCase& m_crash;
    ScratchDirectory m_tree;
};

// The run to the end under the tracer: the number of calls to kill after,
// and where the file is opened for writing.
struct KillPlan {
    TracedRun KillPlanRun;
    ByteString KillPlanFileAfter;
    size_t KillPlanFirst = 0;
    size_t KillPlanLast = 0;
    size_t KillPointCount() const { return KillPlanLast >= KillPlanFirst ? KillPlanLast - KillPlanFirst + 1 : 0; }
};

KillPlan PlanKillPoints(const CrashCase& crash) {
    CrashTree tree(crash);
    LetTreesSettle();
    KillPlan plan;
    plan.KillPlanRun = RunTraced(tree.KillCommand(), 0);
    plan.KillPlanFileAfter = tree.FileBytes();
    size_t writeOpen = plan.KillPlanRun.TracedRunWriteOpen;
    plan.KillPlanFirst = writeOpen > kKillPointsBeforeWriteOpen ? writeOpen - kKillPointsBeforeWriteOpen : 1;
    plan.KillPlanLast = plan.KillPlanRun.TracedRunSyscalls.size();
    return plan;
}

// Checks the run to the end that the kill points come from.
void AssertRunToTheEndCleans(const KillPlan& plan, const CrashCase& crash) {
    const TracedRun& run = plan.KillPlanRun;
    ASSERT_TRUE(run.TracedRunStarted) << "the tracer could not start the program under ptrace";
    ASSERT_FALSE(run.TracedRunLost) << "the tracer could not read the program's system calls";
    ASSERT_EQ(run.TracedRunExitCode, 0);
    ASSERT_GT(run.TracedRunWriteOpen, 0u) << crash.CrashCaseFileName << " was never opened for writing";
    ASSERT_TRUE(plan.KillPlanFileAfter == crash.CrashCaseSample.InfectedSampleClean)
        << "the untouched run did not leave the clean file";
}

std::string DescribeKillPoint(const KillPlan& plan, size_t killAfter) {
    std::ostringstream text;
    long number = plan.KillPlanRun.TracedRunSyscalls[killAfter - 1];
    long fromOpen = static_cast<long>(killAfter) - static_cast<long>(plan.KillPlanRun.TracedRunWriteOpen);
    text << "killed after call " << killAfter << " of " << plan.KillPlanLast << " (" << SyscallName(number) << ", "
         << (fromOpen >= 0 ? "+" : "") << fromOpen << " from the opening for writing)";
    return text.str();
}

// What a second, untraced /KILL run must make of a killed file's state.
bool SecondRunFinished(FileState before, FileState after) {
    if (before == FileState::DeadBody) return after == FileState::DeadBody || after == FileState::Clean;
    return after == FileState::Clean;
}

// What a second run reads of a killed tree: the file's bytes, its
// permissions and its DOS attributes.  Its modification time only goes
// back onto the file; it decides nothing.
std::string SecondRunInputOf(const std::string& path, const ByteString& bytes) {
    struct stat status {};
    char attributes[64] = {};
    if (stat(path.c_str(), &status) != 0) return "missing";
    ssize_t length = getxattr(path.c_str(), "user.DOSATTRIB", attributes, sizeof attributes);
    std::string input = std::to_string(status.st_mode) + ":" + (length > 0 ? std::string(attributes, length) : "") + ":";
    return input + std::string(bytes.begin(), bytes.end());
}

struct SecondRun {
    FileState SecondRunState;
    int SecondRunExitCode;
};

struct KillResult {
    size_t KillResultCovered = 0;  // kill points that were reached and killed
    std::map<FileState, size_t> KillResultStates;  // how many kill points left each state
    std::vector<std::string> KillResultFaults;
    std::map<std::string, SecondRun> KillResultSecondRuns;  // by SecondRunInputOf
};

// Runs /KILL again, untraced, over a killed tree; kill points that leave
// the same input share one such run.
const SecondRun& RunAgainOver(const CrashTree& tree, const ByteString& file, const InfectedSample& sample,
                              KillResult& result) {
    std::string input = SecondRunInputOf(tree.FilePath(), file);
    auto known = result.KillResultSecondRuns.find(input);
    if (known != result.KillResultSecondRuns.end()) return known->second;
    TubranRun again = tree.RunAgain();
    SecondRun second{StateOf(tree.FileBytes(), sample), again.TubranRunExitCode};
    return result.KillResultSecondRuns.emplace(input, second).first->second;
}

bool SameCallsAsThePlan(const TracedRun& run, const KillPlan& plan, size_t killAfter) {
    const std::vector<long>& planned = plan.KillPlanRun.TracedRunSyscalls;
    return std::equal(run.TracedRunSyscalls.begin(), run.TracedRunSyscalls.end(), planned.begin(),
                      planned.begin() + static_cast<std::ptrdiff_t>(killAfter));
}

void KillAndCheck(const CrashCase& crash, const CrashTree& tree, const KillPlan& plan, size_t killAfter,
                  KillResult& result) {
    const InfectedSample& sample = crash.CrashCaseSample;
    TracedRun run = RunTraced(tree.KillCommand(), killAfter);
    std::string where = DescribeKillPoint(plan, killAfter);
    if (!run.TracedRunStarted || run.TracedRunLost) {
        result.KillResultFaults.push_back(where + ": the tracer could not follow the run");
        return;
    }
    if (!run.TracedRunKilled) {
        result.KillResultFaults.push_back(where + ": the run ended by itself before it, with exit code " +
                                          std::to_string(run.TracedRunExitCode));
        return;
    }
    ++result.KillResultCovered;
    // The count names the same moment as in the run to the end.
    if (!SameCallsAsThePlan(run, plan, killAfter))
        result.KillResultFaults.push_back(where + ": this run's calls up to the kill differ from the run to the end's");
    ByteString file = tree.FileBytes();
    FileState state = StateOf(file, sample);
    ++result.KillResultStates[state];
    if (state == FileState::Mixed) {
        result.KillResultFaults.push_back(where + ": " + DescribeMixedFile(file, sample));
        return;
    }
    const SecondRun& second = RunAgainOver(tree, file, sample, result);
    if (second.SecondRunExitCode != 0 || !SecondRunFinished(state, second.SecondRunState))
        result.KillResultFaults.push_back(where + ": the file was " + FileStateName(state) +
                                          ", a second run left it " + FileStateName(second.SecondRunState) +
                                          " with exit code " + std::to_string(second.SecondRunExitCode));
}

std::string DescribeStateCounts(const KillResult& result) {
    std::string text;
    for (FileState state : {FileState::Original, FileState::DeadBody, FileState::Clean, FileState::Mixed}) {
        auto counted = result.KillResultStates.find(state);
        size_t count = counted == result.KillResultStates.end() ? 0 : counted->second;
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + FileStateName(state);
    }
    return text;
}

std::string JoinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

class KilledRemoval : public testing::TestWithParam<CrashCase> {};

TEST_P(KilledRemoval, LeavesOriginalDeadBodyOrClean) {
    const CrashCase& crash = GetParam();
    KillPlan plan = PlanKillPoints(crash);
    AssertRunToTheEndCleans(plan, crash);
    if (HasFatalFailure()) return;

    KillResult result;
    std::vector<std::unique_ptr<CrashTree>> trees;
    for (size_t killAfter = plan.KillPlanFirst; killAfter <= plan.KillPlanLast; ++killAfter)
        trees.push_back(std::make_unique<CrashTree>(crash));
    LetTreesSettle();
    for (size_t killAfter = plan.KillPlanFirst; killAfter <= plan.KillPlanLast; ++killAfter)
        KillAndCheck(crash, *trees[killAfter - plan.KillPlanFirst], plan, killAfter, result);

    RecordProperty("kill_points", static_cast<int>(result.KillResultCovered));
    std::cout << "[ kill points ] " << crash.CrashCaseName << ": " << result.KillResultCovered << " of calls "
              << plan.KillPlanFirst << ".." << plan.KillPlanLast << " (opened for writing at call "
              << plan.KillPlanRun.TracedRunWriteOpen << "): " << DescribeStateCounts(result) << std::endl;
    EXPECT_EQ(result.KillResultCovered, plan.KillPointCount());
    // The window reaches from before the first change to after the last.
    EXPECT_GT(result.KillResultStates[FileState::Original], 0u);
    EXPECT_GT(result.KillResultStates[FileState::Clean], 0u);
    EXPECT_TRUE(result.KillResultFaults.empty())
        << result.KillResultFaults.size() << " of " << plan.KillPointCount()
        << " kill points left a file that is not allowed:" << JoinedLines(result.KillResultFaults);
}

INSTANTIATE_TEST_SUITE_P(EveryVirus, KilledRemoval, testing::ValuesIn(EveryCrashCase()),
                         [](const testing::TestParamInfo<CrashCase>& info) { return info.param.CrashCaseName; });

// The three allowed states rest on this: a removal changes the first 32
// bytes at most and the length, nothing in between.
TEST(CrashCases, DifferFromTheirCleanFormOnlyInTheStartAndTheLength) {
    for (const CrashCase& crash : EveryCrashCase()) {
        const ByteString& infected = crash.CrashCaseSample.InfectedSampleBytes;
        const ByteString& clean = crash.CrashCaseSample.InfectedSampleClean;
        ASSERT_GE(clean.size(), kLongestRestoredStart) << crash.CrashCaseName;
        ASSERT_GE(infected.size(), clean.size()) << crash.CrashCaseName;
        EXPECT_TRUE(std::equal(clean.begin() + kLongestRestoredStart, clean.end(), infected.begin() + kLongestRestoredStart))
            << crash.CrashCaseName;
        // Two bytes or more, so that a start written in pieces can show.
        EXPECT_GT(ChangedStartLength(crash.CrashCaseSample), 1u) << crash.CrashCaseName;
    }
}

// The figure for the whole table: every case's kill points, counted by a
// run to the end each (the per-case tests run side by side under ctest).
TEST(CrashCases, KillPointsOverEveryCase) {
    size_t total = 0;
    for (const CrashCase& crash : EveryCrashCase()) {
        KillPlan plan = PlanKillPoints(crash);
        AssertRunToTheEndCleans(plan, crash);
        if (HasFatalFailure()) return;
        std::cout << "[ kill points ] " << crash.CrashCaseName << ": " << plan.KillPointCount() << std::endl;
        total += plan.KillPointCount();
    }
    RecordProperty("kill_points", static_cast<int>(total));
    std::cout << "[ kill points ] every case: " << total << std::endl;
}

}  // namespace
