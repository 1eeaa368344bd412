// Host disk faults reach the critical-error prompt as DOS disk faults do.  A
// read-only file system is a write-protected diskette in a floppy drive; a
// fixed or network drive on one has no write-protect tab and refuses every
// write as access denied, so the run goes on without a prompt.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

const char* const kWriteProtected = "Írásvédett lemez!";
const char* const kRetryOrLeave = "Enter: újabb próba,  Esc: kilépés a programból...";
const char* const kCannotWrite = " Nem tudom írni a file-t!!!";

// Runs tubran with `drive` ("--drive C", "--floppy A", ...) on a read-only
// bind mount of `folder`, in a mount namespace of its own; nullopt where
// namespaces are not allowed.
std::optional<TubranRun> RunOnReadOnlyDrive(const std::string& folder, const std::string& drive,
                                            const std::string& words, const std::string& keys) {
    TubranRun probe = RunCommand({"unshare", "-m", "true"}, folder);
    if (probe.TubranRunExitCode != 0) return std::nullopt;
    std::string script = "mount --bind '" + folder + "' '" + folder + "' && mount -o remount,bind,ro '" + folder +
                         "' '" + folder + "' && exec '" + TUBRAN_BINARY + "' --no-wait " + drive + "='" + folder +
                         "' -- " + words;
    return RunCommand({"unshare", "-m", "sh", "-c", script}, folder, keys);
}

long CountOf(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The host file behind a DOS path from the drive's root.
std::string HostPathOf(const ScratchDirectory& drive, std::string dosPath) {
    std::replace(dosPath.begin(), dosPath.end(), '\\', '/');
    return drive / dosPath;
}

// Every removable sample, the even ones in GAMES and the odd ones in
// UTIL\OLD, so that a walk that stopped early would miss some.
std::vector<std::string> PlantEverySample(const ScratchDirectory& drive, const std::vector<InfectedSample>& samples) {
    MakeHostDirectory(drive / "GAMES");
    MakeHostDirectory(drive / "UTIL/OLD");
    std::vector<std::string> names;
    for (size_t index = 0; index < samples.size(); ++index) {
        names.push_back((index % 2 == 0 ? "GAMES\\P" : "UTIL\\OLD\\P") + std::to_string(index) + ".EXE");
        WriteHostFile(HostPathOf(drive, names.back()), Text(samples[index].InfectedSampleBytes));
    }
    return names;
}

TEST(DiskFaultEndToEnd, WriteProtectedDisketteInAFloppyDrivePromptsAndEscLeavesWith255) {
    ScratchDirectory drive;
    std::optional<TubranRun> run = RunOnReadOnlyDrive(drive.Path(), "--floppy A", "/REPORT /NOMEM /NOWR", "x\r");
    if (!run) GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(run->TubranRunExitCode, 255);
    std::vector<std::string> lines = LogLines(run->TubranRunOutput);
    // "x" is no answer, Enter retries, and at the end of input Esc leaves.
    EXPECT_EQ(CountOf(lines, kWriteProtected), 2);
    EXPECT_EQ(CountOf(lines, kRetryOrLeave), 2);
    for (const std::string& line : lines) EXPECT_EQ(line.find("Összesen"), std::string::npos);
}

TEST(DiskFaultEndToEnd, BaitOnAWriteProtectedDisketteRaisesThePromptFirst) {
    ScratchDirectory drive;
    std::optional<TubranRun> run = RunOnReadOnlyDrive(drive.Path(), "--floppy A", "/NOMEM", "");
    if (!run) GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(run->TubranRunExitCode, 255);
    std::vector<std::string> lines = LogLines(run->TubranRunOutput);
    EXPECT_NE(std::find(lines.begin(), lines.end(), kWriteProtected), lines.end());
}

TEST(DiskFaultEndToEnd, AReadOnlyFixedOrNetworkDriveRefusesBaitsAndReportWithoutAPrompt) {
    for (const char* option : {"--drive C", "--network C"}) {
        ScratchDirectory drive;
        std::optional<TubranRun> run = RunOnReadOnlyDrive(drive.Path(), option, "/REPORT", "");
        if (!run) GTEST_SKIP() << "no mount namespaces here";
        EXPECT_EQ(run->TubranRunExitCode, 0) << option;
        std::vector<std::string> lines = LogLines(run->TubranRunOutput);
        ASSERT_GE(lines.size(), 8u) << option;
        EXPECT_EQ(std::vector<std::string>(lines.end() - 8, lines.end()),
                  (std::vector<std::string>{
                      "Memória:  640 kB",
                      "O.K. (?)",
                      "",
                      " A lemez nem írható. Teszt nem történt.",
                      " A lemez nem írható. Teszt nem történt.",
                      "A riportfile-t nem tudom létrehozni: C:\\TUBRAN.BAJ",
                      "",
                      "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 0, Összesen: 0 file",
                  }))
            << option;
        EXPECT_EQ(CountOf(lines, kWriteProtected), 0) << option;
    }
}

TEST(DiskFaultEndToEnd, KillOverAReadOnlyFixedDriveCannotWriteEachFileAndWalksTheWholeTree) {
    std::vector<InfectedSample> samples = EveryRemovableSample();
    for (const char* option : {"--drive C", "--network C"}) {
        ScratchDirectory drive;
        std::vector<std::string> names = PlantEverySample(drive, samples);
        std::optional<TubranRun> run = RunOnReadOnlyDrive(drive.Path(), option, "C:\\\\ /KILL /NOMEM /NOWR", "");
        if (!run) GTEST_SKIP() << "no mount namespaces here";
        EXPECT_EQ(run->TubranRunExitCode, 0) << option;
        std::vector<std::string> lines = LogLines(run->TubranRunOutput);
        for (size_t index = 0; index < samples.size(); ++index) {
            std::string line = "C:\\" + names[index] + samples[index].InfectedSampleFinding + kCannotWrite;
            EXPECT_EQ(CountOf(lines, line), 1) << option << ": " << line;
            EXPECT_EQ(ReadHostFile(HostPathOf(drive, names[index])), Text(samples[index].InfectedSampleBytes))
                << names[index];
        }
        EXPECT_EQ(lines.back(), "Gyanús: 0, Vírusos: 8, Kiirtva: 0, Ezen a lemezen: 8, Összesen: 8 file") << option;
        EXPECT_EQ(CountOf(lines, kWriteProtected), 0) << option;
    }
}

// With standard input at its end the prompt gets Esc: the removal under
// way ends without writing, and so does the run.
TEST(DiskFaultEndToEnd, KillOverAWriteProtectedDisketteStopsAtThePromptWith255) {
    std::vector<InfectedSample> samples = EveryRemovableSample();
    ScratchDirectory drive;
    std::vector<std::string> names = PlantEverySample(drive, samples);
    std::optional<TubranRun> run = RunOnReadOnlyDrive(drive.Path(), "--floppy A", "A:\\\\ /KILL /NOMEM /NOWR", "");
    if (!run) GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(run->TubranRunExitCode, 255);
    std::vector<std::string> lines = LogLines(run->TubranRunOutput);
    EXPECT_EQ(CountOf(lines, kWriteProtected), 1);
    EXPECT_EQ(CountOf(lines, kCannotWrite), 1);
    for (const std::string& line : lines) EXPECT_EQ(line.find("Összesen"), std::string::npos);
    for (size_t index = 0; index < samples.size(); ++index)
        EXPECT_EQ(ReadHostFile(HostPathOf(drive, names[index])), Text(samples[index].InfectedSampleBytes))
            << names[index];
}

}  // namespace
