// A removal on a live system, with another program at work at the worst
// moment: just before the infected file is opened again for writing.  A
// file that another program renames into its place (here a hard link to a
// file outside the drive) is not written to; a SIGTERM or SIGHUP that
// arrives there waits until the removal is done and the file has its date
// and attributes back, and the report is written out before the process
// ends by that signal; Ctrl-C waits the same way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/crash/SyscallTracer.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct timespec ModifiedTimeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mtim;
}

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::string DosAttributesOf(const std::string& path) {
    char value[64] = {};
    ssize_t length = getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    return length > 0 ? std::string(value, static_cast<size_t>(length)) : "";
}

void SetModifiedTime(const std::string& path, long seconds, long nanoseconds) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TracedCommand KillWithReport(const std::string& drive) {
    return TracedCommand{{TUBRAN_BINARY, "--no-wait", "--drive", "C=" + drive, "--", "C:\\", "/KILL", "/REPORT",
                          "/NOMEM", "/NOWR"},
                         drive,
                         "X.COM",
                         nullptr};
}

// What another program does as the removal reopens the file: a link to
// `other` made under `swap` and renamed over `examined`, as an editor or a
// copy tool puts a new file in place.
std::function<void(pid_t)> RenameIntoPlace(const std::string& other, const std::string& examined,
                                           const std::string& swap) {
    return [=](pid_t) {
        ASSERT_EQ(link(other.c_str(), swap.c_str()), 0);
        ASSERT_EQ(rename(swap.c_str(), examined.c_str()), 0);
    };
}

bool EndsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

TEST(RemovalOnALiveSystem, AFileRenamedIntoPlaceBeforeTheReopeningIsNotWritten) {
    ScratchDirectory root;
    MakeHostDirectory(root / "drive");
    MakeHostDirectory(root / "outside");
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    std::string examined = root / "drive/X.COM";
    std::string outside = root / "outside/OTHER.COM";
    WriteHostFile(examined, Text(jesus.InfectedSampleBytes));
    // The very same bytes: only the file's identity tells them apart.
    WriteHostFile(outside, Text(jesus.InfectedSampleBytes));
    SetModifiedTime(outside, 700000000, 123);
    // The examined file itself, whatever its name becomes.
    ASSERT_EQ(link(examined.c_str(), (root / "examined").c_str()), 0);

    TracedCommand command = KillWithReport(root / "drive");
    command.TracedCommandAtWriteOpen = RenameIntoPlace(outside, examined, root / "drive/SWAP.TMP");
    TracedRun run = RunTraced(command, 0);
    ASSERT_TRUE(run.TracedRunStarted) << "the tracer could not start the program under ptrace";
    ASSERT_GT(run.TracedRunWriteOpen, 0u);
    EXPECT_EQ(run.TracedRunExitCode, 0);
    EXPECT_EQ(ReadHostFile(outside), Text(jesus.InfectedSampleBytes));
    EXPECT_EQ(ModifiedTimeOf(outside).tv_sec, 700000000);
    EXPECT_EQ(ModifiedTimeOf(outside).tv_nsec, 123);
    EXPECT_EQ(ReadHostFile(root / "examined"), Text(jesus.InfectedSampleBytes));
    std::string report = ReadHostFile(root / "drive/TUBRAN.BAJ");
    EXPECT_NE(report.find("C:\\X.COM\r\n" + Cp437(" -- Jesus vírus!  Nem tudom írni a file-t!!!") + "\r\n"),
              std::string::npos)
        << report;
}

// The examined file was made writable before the other file took its
// name: the other file keeps its own mode and gains no stored attribute
// (putting the examined file's attributes back by name would have made a
// file outside the drive read-only and hidden), and the examined file gets
// back its own through the descriptor the run holds it by.
TEST(RemovalOnALiveSystem, AFileRenamedIntoPlaceKeepsItsModeAndTheExaminedFileGetsItsAttributesBack) {
    ScratchDirectory root;
    MakeHostDirectory(root / "drive");
    MakeHostDirectory(root / "outside");
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    std::string examined = root / "drive/X.COM";
    std::string outside = root / "outside/OTHER.COM";
    WriteHostFile(examined, Text(jesus.InfectedSampleBytes));
    // Read-only (the write permission), hidden and archive.
    ASSERT_EQ(setxattr(examined.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
    ASSERT_EQ(chmod(examined.c_str(), 0444), 0);
    WriteHostFile(outside, Text(jesus.InfectedSampleBytes));
    ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
    ASSERT_EQ(link(examined.c_str(), (root / "examined").c_str()), 0);

    TracedCommand command = KillWithReport(root / "drive");
    command.TracedCommandAtWriteOpen = RenameIntoPlace(outside, examined, root / "drive/SWAP.TMP");
    TracedRun run = RunTraced(command, 0);
    ASSERT_TRUE(run.TracedRunStarted) << "the tracer could not start the program under ptrace";
    ASSERT_GT(run.TracedRunWriteOpen, 0u);
    EXPECT_EQ(run.TracedRunExitCode, 0);
    EXPECT_EQ(ReadHostFile(outside), Text(jesus.InfectedSampleBytes));
    EXPECT_EQ(ModeOf(outside), 0644u);
    EXPECT_EQ(DosAttributesOf(outside), "");
    EXPECT_EQ(ReadHostFile(root / "examined"), Text(jesus.InfectedSampleBytes));
    EXPECT_EQ(ModeOf(root / "examined"), 0444u);
    EXPECT_EQ(DosAttributesOf(root / "examined"), "0x22");
    std::string report = ReadHostFile(root / "drive/TUBRAN.BAJ");
    // No line on lost stamps follows the finding: the totals come next.
    std::string lines = "C:\\X.COM\r\n" + Cp437(" -- Jesus vírus!  Nem tudom írni a file-t!!!") + "\r\n" +
                        Cp437("Gyanús: 0, Vírusos: 1, Kiirtva: 0");
    EXPECT_NE(report.find(lines), std::string::npos) << report;
}

// SIGINT is Ctrl-C, which is Ctrl-Break: the run ends with 255 instead.
TEST(RemovalOnALiveSystem, ATerminatingSignalInTheMiddleOfARemovalWaitsUntilItIsDone) {
    for (int signalNumber : {SIGTERM, SIGHUP, SIGINT}) {
        ScratchDirectory drive;
        InfectedSample sample = InfectWithAntiWin(CleanComProgram(1000));
        std::string path = drive / "X.COM";
        WriteHostFile(path, Text(sample.InfectedSampleBytes));
        // Read-only (the write permission), hidden and archive.
        ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        SetModifiedTime(path, 760000000, 987654321);
        std::string attributesBefore = DosAttributesOf(path);

        TracedCommand command = KillWithReport(drive.Path());
        command.TracedCommandAtWriteOpen = [signalNumber](pid_t program) { kill(program, signalNumber); };
        TracedRun run = RunTraced(command, 0);
        ASSERT_TRUE(run.TracedRunStarted) << "the tracer could not start the program under ptrace";
        if (signalNumber == SIGINT) {
            EXPECT_EQ(run.TracedRunExitCode, 255);
        } else {
            EXPECT_EQ(run.TracedRunEndingSignal, signalNumber);
        }
        EXPECT_EQ(ReadHostFile(path), Text(sample.InfectedSampleClean)) << signalNumber;
        EXPECT_EQ(ModeOf(path), 0444u) << signalNumber;
        EXPECT_EQ(DosAttributesOf(path), attributesBefore) << signalNumber;
        EXPECT_EQ(ModifiedTimeOf(path).tv_sec, 760000000) << signalNumber;
        EXPECT_EQ(ModifiedTimeOf(path).tv_nsec, 987654321) << signalNumber;
        // The report ends with the removal: nothing after it was scanned.
        std::string line = "C:\\X.COM\r\n" + Cp437(" -- AntiWin vírus!  == AntiWin kiirtva...") + "\r\n";
        std::string report = ReadHostFile(drive / "TUBRAN.BAJ");
        EXPECT_TRUE(EndsWith(report, line)) << signalNumber << ": " << report;
    }
}

}  // namespace
