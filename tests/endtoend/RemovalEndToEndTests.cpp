// Disinfection on real host files: bytes, length, the exact modification
// time, permissions and the DOS attributes kept in the extended attribute.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

// Puts infected programs into scratch directories that stand for DOS drives, starts the built
// program on them and compares the files afterwards with their clean or untouched form. A file is
// judged in two parts: its bytes, read whole, and its stamp, which holds what the bytes don't
// show. Where two stamps are compared, the first is taken after the test has finished setting the
// file up and before the run, so both sides are values read back from the host. The log or the
// report is then checked for the matching text.
struct HostStamp {
    struct timespec Modified;
    mode_t Mode;
    std::string DosAttributes;
};

// The check is EXPECT because ASSERT can't be used in a function that returns a value; if lstat
// fails, the stamp is built from the zeroed struct.
HostStamp StampOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    char value[64] = {};
    // A missing attribute and a value longer than 63 bytes both make getxattr return -1, which,
    // like an empty value, ends up as an empty string.
    ssize_t length = getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    return HostStamp{status.st_mtim, status.st_mode, length > 0 ? std::string(value, static_cast<size_t>(length)) : ""};
}

// Sets access and modification time alike. A failed ASSERT leaves only this function, so the
// calling test goes on.
void SetStamp(const std::string& path, long seconds, long nanoseconds) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Built from iterators, so zero bytes inside a program are kept.
std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(RemovalEndToEnd, KillRestoresEveryProgramAndItsExactTimeAndAttributes) {
    ScratchDirectory drive;
    MakeHostDirectory(drive / "GAMES");
    std::vector<InfectedSample> samples = EveryRemovableSample();
    for (size_t index = 0; index < samples.size(); ++index) {
        std::string path = drive / ("GAMES/P" + std::to_string(index) + ".EXE");
        WriteHostFile(path, Text(samples[index].InfectedSampleBytes));
        // The time is set after the write, which would change it. Steps of 7 seconds give each
        // file a time of its own (index 1 gets 760000007), and DOS times, which count in steps of
        // two seconds, could hold neither the odd seconds nor the nanoseconds.
        SetStamp(path, 760000000 + static_cast<long>(index) * 7, 123456789);
        // Every other file read-only and hidden.
        if (index % 2 == 0) {
            // The attribute goes on before chmod, since an ordinary user can't set a user
            // attribute on a file that is no longer writable. The length 4 leaves out the closing
            // zero.
            ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
            ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        }
    }
    // Read back from the host and not computed, so that any rounding by the file system is the
    // same on both sides.
    std::vector<HostStamp> before;
    for (size_t index = 0; index < samples.size(); ++index)
        before.push_back(StampOf(drive / ("GAMES/P" + std::to_string(index) + ".EXE")));

    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "C:\\GAMES", "/KILL", "/NOMEM", "/NOWR"},
                              drive.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    // The eights are fixed text: when EveryRemovableSample gains or loses a sample, this line and
    // the totals of the second run must change with it.
    EXPECT_EQ(lines.back(), "Gyanús: 0, Vírusos: 8, Kiirtva: 8, Ezen a lemezen: 8, Összesen: 8 file");
    for (size_t index = 0; index < samples.size(); ++index) {
        std::string name = "P" + std::to_string(index) + ".EXE";
        std::string path = drive / ("GAMES/" + name);
        EXPECT_EQ(ReadHostFile(path), Text(samples[index].InfectedSampleClean)) << samples[index].InfectedSampleVirus;
        HostStamp after = StampOf(path);
        EXPECT_EQ(after.Modified.tv_sec, before[index].Modified.tv_sec) << name;
        EXPECT_EQ(after.Modified.tv_nsec, before[index].Modified.tv_nsec) << name;
        EXPECT_EQ(after.Mode, before[index].Mode) << name;
        EXPECT_EQ(after.DosAttributes, before[index].DosAttributes) << name;
        // The line is looked up by its full text and not by position, because the run has no
        // --sorted and the order of the files is left open.
        std::string line = "C:\\GAMES\\" + name + samples[index].InfectedSampleFinding + samples[index].InfectedSampleSuccess;
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }

    // A second /KILL run over the restored files must count the same eight files and find nothing
    // in them.
    TubranRun again = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "C:\\GAMES", "/KILL", "/NOMEM", "/NOWR"},
                                drive.Path());
    EXPECT_EQ(LogLines(again.TubranRunOutput).back(),
              "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 8, Összesen: 8 file");
}

// A removal clears read-only and gives the attributes back: each file ends
// with its exact permissions, group and other write bits included, and a
// dot-named file (hidden by its name) gains no stored attribute.
TEST(RemovalEndToEnd, KillGivesBackTheExactPermissionsAndNoStoredAttributeAFileDidNotHave) {
    struct Case {
        const char* HostName;
        mode_t Mode;
    };
    const Case cases[] = {
        {"R464.COM", 0464}, {"R466.COM", 0466}, {"W644.COM", 0644}, {"R444.COM", 0444}, {".dot.com", 0644},
    };
    ScratchDirectory drive;
    MakeHostDirectory(drive / "GAMES");
    // The same sample goes into every file, so the cases differ only in name and mode.
    InfectedSample sample = InfectWithJesus(CleanComProgram(3000, 61));
    for (const Case& test : cases) {
        std::string path = drive / (std::string("GAMES/") + test.HostName);
        WriteHostFile(path, Text(sample.InfectedSampleBytes));
        // chmod sets the mode exactly, whatever the umask made of it when the file was created.
        ASSERT_EQ(chmod(path.c_str(), test.Mode), 0);
    }
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "C:\\GAMES", "/KILL", "/NOMEM", "/NOWR"},
                              drive.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    EXPECT_EQ(LogLines(run.TubranRunOutput).back(),
              "Gyanús: 0, Vírusos: 5, Kiirtva: 5, Ezen a lemezen: 5, Összesen: 5 file");
    for (const Case& test : cases) {
        std::string path = drive / (std::string("GAMES/") + test.HostName);
        EXPECT_EQ(ReadHostFile(path), Text(sample.InfectedSampleClean)) << test.HostName;
        HostStamp after = StampOf(path);
        // The mask drops the file type bits that lstat also puts in the mode: a regular file's
        // 0100464 becomes 0464.
        EXPECT_EQ(after.Mode & 07777, test.Mode) << test.HostName;
        EXPECT_EQ(after.DosAttributes, "") << test.HostName;
    }
}

// The run does write to the drive, as /REPORT is given, yet the infected file must keep its bytes,
// time and mode.
TEST(RemovalEndToEnd, WithoutKillNothingAboutTheFileChanges) {
    ScratchDirectory drive;
    InfectedSample sample = InfectWithJesus(CleanComProgram(1000));
    std::string path = drive / "X.COM";
    WriteHostFile(path, Text(sample.InfectedSampleBytes));
    SetStamp(path, 800000000, 987654321);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    HostStamp before = StampOf(path);
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "/REPORT"}, drive.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0);
    HostStamp after = StampOf(path);
    EXPECT_EQ(ReadHostFile(path), Text(sample.InfectedSampleBytes));
    EXPECT_EQ(after.Modified.tv_nsec, before.Modified.tv_nsec);
    EXPECT_EQ(after.Modified.tv_sec, before.Modified.tv_sec);
    EXPECT_EQ(after.Mode, before.Mode);
    std::string report = ReadHostFile(drive / "TUBRAN.BAJ");
    // Without a path the walk starts at the current drive's root, so the
    // names carry no drive letter.
    EXPECT_NE(report.find("\r\n\\X.COM\r\n" + Cp437(" -- Jesus vírus! ") + "\r\n"), std::string::npos);
}

// Linux lets only a file's owner set its time: a file of someone else's,
// writable to the user, is disinfected, and the line after the finding says
// that its date could not be put back.
TEST(RemovalEndToEnd, AFileOfAnotherOwnerIsDisinfectedAndItsLostDateIsSaid) {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
    ScratchDirectory drive;
    // The other user has to be able to enter the drive's directory and write in it.
    ASSERT_EQ(chmod(drive.Path().c_str(), 0777), 0);
    InfectedSample sample = InfectWithJesus(CleanComProgram(1000));
    std::string path = drive / "X.COM";
    WriteHostFile(path, Text(sample.InfectedSampleBytes));
    // Write permission for others lets the second user change the bytes while the file still
    // belongs to root.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    SetStamp(path, 800000000, 0);
    const std::string nobody = "65534";
    // The program is started through setpriv, with numeric ids that need no account name.
    // --clear-groups drops root's extra groups, so that no access comes from them.
    TubranRun run = RunCommand({"setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", TUBRAN_BINARY,
                                "--no-wait", "--drive", "C=" + drive.Path(), "C:\\", "/KILL", "/NOMEM", "/NOWR"},
                               drive.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    EXPECT_EQ(ReadHostFile(path), Text(sample.InfectedSampleClean));
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    std::string finding = std::string("C:\\X.COM") + sample.InfectedSampleFinding + sample.InfectedSampleSuccess;
    auto found = std::find(lines.begin(), lines.end(), finding);
    ASSERT_NE(found, lines.end()) << run.TubranRunOutput;
    // Makes sure a line follows the finding before found[1] reads it.
    ASSERT_NE(found + 1, lines.end());
    EXPECT_EQ(found[1], "  A file dátumát vagy attribútumait nem tudtam visszaállítani.");
}

}  // namespace
