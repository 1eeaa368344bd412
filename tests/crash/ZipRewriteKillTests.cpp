// A removal in a member of a ZIP archive rewrites the archive beside itself
// and renames the new one over it, once for each write of the removal (its
// new start, its cut).  Stopped dead after any system call from the first
// temporary file's opening to just past the last rename, the archive must
// be either the old one, byte for byte, or one of the archives a rename put
// in its place, which Python's zipfile and unzip -t read with the member's
// restored start or its clean bytes and the other member unchanged; the
// only other file beside it may be a temporary one
// (`.NAME.tubran-rewrite-XXXXXX`), which a program killed outright cannot
// remove.  Ended by SIGTERM, SIGHUP or SIGINT at those points instead, the
// program leaves no temporary file at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sys/syscall.h>
#include <thread>

#include "tests/crash/SyscallTracer.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/ScratchFiles.h"

namespace {

const char* const kTemporaryPrefix = ".TEST.ZIP.tubran-rewrite-";
constexpr size_t kCallsPastTheLastRename = 3;

const InfectedSample& Sample() {
    static const InfectedSample sample = InfectWithJesus(CleanComProgram(3000, 91));
    return sample;
}

const ByteString& ReadmeBytes() {
    static const ByteString bytes = [] {
        std::string text = "Olvass el!\r\n";
        ByteString out;
        for (int line = 0; line < 20; ++line) out.insert(out.end(), text.begin(), text.end());
        return out;
    }();
    return bytes;
}

// The archive every run starts from: the infected program stored, a text
// deflated after it.
const std::string& ArchiveBytes() {
    static const std::string bytes = [] {
        HostTest::TestTree tree;
        const uint32_t stamp = ContainerTest::DosStamp(1994, 3, 15, 11, 16, 32);
        ByteString zip = ContainerTest::ReadHostFile(ContainerTest::MakeZip(
            tree, "test.zip",
            {{"X.COM", Sample().InfectedSampleBytes, stamp, false}, {"README.TXT", ReadmeBytes(), stamp, true}}));
        return std::string(zip.begin(), zip.end());
    }();
    return bytes;
}

// A tree holding just the archive.
class ZipTree {
public:
    ZipTree() {
        MakeHostDirectory(m_tree / "ARC");
        WriteHostFile(ArchivePath(), ArchiveBytes());
    }
    std::string ArchivePath() const { return m_tree / "ARC/TEST.ZIP"; }
    std::string Folder() const { return m_tree / "ARC"; }
    TracedCommand KillCommand(int signal = SIGKILL) const {
        TracedCommand command{{TUBRAN_BINARY, "--no-wait", "--open-archives", "--drive", "C=" + m_tree.Path(), "--",
                               "C:\\", "/KILL", "/NOMEM", "/NOWR"},
                              m_tree.Path(),
                              std::string(kTemporaryPrefix) + "*",
                              nullptr};
        command.TracedCommandKillSignal = signal;
        return command;
    }

private:
    ScratchDirectory m_tree;
};

void LetTreesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }

bool IsRename(long number) { return number == SYS_renameat || number == SYS_renameat2 || number == SYS_rename; }

// Whether the files beside the archive are the archive and, where allowed,
// one temporary file of the rewrite's name.
std::string WhatIsBeside(const ZipTree& tree, bool temporaryAllowed) {
    std::map<std::string, std::string> files = FilesBelow(tree.Folder());
    std::string faults;
    if (files.count("TEST.ZIP") == 0) faults += " the archive is gone;";
    for (const auto& [name, bytes] : files) {
        if (name == "TEST.ZIP") continue;
        bool temporary = name.rfind(kTemporaryPrefix, 0) == 0 && name.size() == std::string(kTemporaryPrefix).size() + 6;
        if (!temporary || !temporaryAllowed) faults += " " + name + " beside it;";
    }
    return faults;
}

// What zipfile and unzip -t make of an archive a rename put in place: the
// member's bytes, the text's, and whether both tools find it sound.
std::string ReadBack(const std::string& archive) {
    TubranRun unzip = RunCommand({"unzip", "-t", "-qq", archive}, "/");
    TubranRun zipfile = RunCommand({"python3", "-c",
                                    "import sys, zipfile\n"
                                    "z = zipfile.ZipFile(sys.argv[1])\n"
                                    "assert z.testzip() is None\n"
                                    "assert [i.filename for i in z.infolist()] == ['X.COM', 'README.TXT']\n"
                                    "assert [i.compress_type for i in z.infolist()] == [0, 8]\n"
                                    "sys.stdout.write(z.read('X.COM').hex() + ' ' + z.read('README.TXT').hex())\n",
                                    archive},
                                   "/");
    if (unzip.TubranRunExitCode != 0) return "unzip -t fails: " + unzip.TubranRunOutput;
    if (zipfile.TubranRunExitCode != 0) return "zipfile fails: " + zipfile.TubranRunErrors;
    return zipfile.TubranRunOutput;
}

std::string Hex(const ByteString& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The member's restored start over the dead body, or the clean program.
std::set<std::string> AllowedReadings() {
    ByteString deadBody = Sample().InfectedSampleBytes;
    const ByteString& clean = Sample().InfectedSampleClean;
    std::copy(clean.begin(), clean.begin() + 32, deadBody.begin());
    return {Hex(deadBody) + " " + Hex(ReadmeBytes()), Hex(clean) + " " + Hex(ReadmeBytes())};
}

struct ZipKillPlan {
    TracedRun PlanRun;
    std::string PlanFinal;
    size_t PlanFirst = 0;
    size_t PlanLast = 0;
    std::vector<size_t> PlanRenames;
};

ZipKillPlan PlanZipKillPoints() {
    ZipTree tree;
    LetTreesSettle();
    ZipKillPlan plan;
    plan.PlanRun = RunTraced(tree.KillCommand(), 0);
    plan.PlanFinal = ReadHostFile(tree.ArchivePath());
    const std::vector<long>& calls = plan.PlanRun.TracedRunSyscalls;
    for (size_t index = 0; index < calls.size(); ++index)
        if (IsRename(calls[index])) plan.PlanRenames.push_back(index + 1);
    plan.PlanFirst = plan.PlanRun.TracedRunWriteOpen;
    plan.PlanLast = plan.PlanRenames.empty() ? 0 : std::min(calls.size(), plan.PlanRenames.back() + kCallsPastTheLastRename);
    return plan;
}

void AssertPlanRemoves(const ZipKillPlan& plan) {
    ASSERT_TRUE(plan.PlanRun.TracedRunStarted) << "the tracer could not start the program under ptrace";
    ASSERT_FALSE(plan.PlanRun.TracedRunLost);
    ASSERT_EQ(plan.PlanRun.TracedRunExitCode, 0);
    ASSERT_GT(plan.PlanRun.TracedRunWriteOpen, 0u) << "no temporary file was made";
    ASSERT_FALSE(plan.PlanRenames.empty()) << "nothing was renamed";
    ASSERT_NE(plan.PlanFinal, ArchiveBytes());
}

// The gtest name of a signal.
std::string SignalName(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return "SIGKILL";
    }
}

// Kills (or signals) a run at every call of the plan's window, on trees
// made first and left to settle; the archive each leaves is either the old
// one or one that reads back as allowed, and what may stay beside it.
void KillAtEveryPoint(const ZipKillPlan& plan, int signal) {
    const std::set<std::string> allowed = AllowedReadings();
    std::vector<std::unique_ptr<ZipTree>> trees;
    for (size_t killAfter = plan.PlanFirst; killAfter <= plan.PlanLast; ++killAfter)
        trees.push_back(std::make_unique<ZipTree>());
    LetTreesSettle();
    std::map<std::string, std::string> readings{{ArchiveBytes(), "old"}};
    std::map<std::string, size_t> states;
    std::vector<std::string> faults;
    size_t covered = 0;
    size_t temporaries = 0;
    for (size_t killAfter = plan.PlanFirst; killAfter <= plan.PlanLast; ++killAfter) {
        const ZipTree& tree = *trees[killAfter - plan.PlanFirst];
        TracedRun run = RunTraced(tree.KillCommand(signal), killAfter);
        std::string where = SignalName(signal) + " after call " + std::to_string(killAfter) + " (" +
                            SyscallName(plan.PlanRun.TracedRunSyscalls[killAfter - 1]) + ")";
        if (!run.TracedRunStarted || run.TracedRunLost || !run.TracedRunKilled) {
            faults.push_back(where + ": not reached");
            continue;
        }
        ++covered;
        std::string archive = ReadHostFile(tree.ArchivePath());
        auto known = readings.find(archive);
        if (known == readings.end()) {
            std::string reading = ReadBack(tree.ArchivePath());
            known = readings.emplace(archive, allowed.count(reading) != 0 ? "new" : reading).first;
        }
        ++states[known->second];
        if (known->second != "old" && known->second != "new") faults.push_back(where + ": " + known->second);
        std::string beside = WhatIsBeside(tree, signal == SIGKILL);
        if (!beside.empty()) faults.push_back(where + ":" + beside);
        if (FilesBelow(tree.Folder()).size() > 1) ++temporaries;
    }
    std::cout << "[ kill points ] ZIP rewrite, " << SignalName(signal) << ": " << covered << " of calls " << plan.PlanFirst
              << ".." << plan.PlanLast << ", " << states["old"] << " old, " << states["new"] << " new, " << temporaries
              << " with a temporary file" << std::endl;
    EXPECT_EQ(covered, plan.PlanLast - plan.PlanFirst + 1);
    EXPECT_GT(states["new"], 0u);
    // Killed outright, the window reaches from the old archive, through
    // the temporary file's life, to the new one.  A signal the program
    // acts on waits for the removal to be done.
    if (signal == SIGKILL) {
        EXPECT_GT(states["old"], 0u);
        EXPECT_GT(temporaries, 0u);
    }
    std::string joined;
    for (const std::string& fault : faults) joined += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << faults.size() << " kill points left what is not allowed:" << joined;
}

class KilledZipRewrite : public testing::TestWithParam<int> {};

TEST_P(KilledZipRewrite, LeavesTheOldArchiveOrTheNewAndATemporaryOnlyWhenKilledOutright) {
    ZipKillPlan plan = PlanZipKillPoints();
    AssertPlanRemoves(plan);
    if (HasFatalFailure()) return;
    ScratchDirectory finalTree;
    WriteHostFile(finalTree / "TEST.ZIP", plan.PlanFinal);
    EXPECT_EQ(ReadBack(finalTree / "TEST.ZIP"), Hex(Sample().InfectedSampleClean) + " " + Hex(ReadmeBytes()))
        << "the run to the end did not leave the clean member";
    KillAtEveryPoint(plan, GetParam());
}

INSTANTIATE_TEST_SUITE_P(EverySignal, KilledZipRewrite, testing::Values(SIGKILL, SIGTERM, SIGHUP, SIGINT),
                         [](const testing::TestParamInfo<int>& info) { return SignalName(info.param); });

}  // namespace
