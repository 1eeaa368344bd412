// The output channels and the report file.

#include "console/Channels.h"

#include <cstring>

#include "app/Options.h"
#include "app/Screens.h"
#include "tests/unit/CoreTest.h"

namespace {

// Drives the channels on the fake machine of CoreTest. Code under test goes inside Run, and the
// fake disk and console keep their state between runs of one test, so a later Run can close a
// report that an earlier one opened.
class ChannelsTest : public CoreTest {
protected:
    std::string Report() {
        std::vector<uint8_t> bytes = dos().FileBytes("C:\\TUBRAN.BAJ");
        return std::string(bytes.begin(), bytes.end());
    }
    // Must match the report's opening byte for byte; Cp turns the accented letters into the CP437
    // bytes found in the file.
    static std::string Header(const std::string& options) {
        return Cp("Ez a Malvord Dorvamantix ver. 3.0914 [6]  által készített riportfile\r\n\r\nParaméterek:\r\n\r\n") +
               options + "\r\n\r\n";
    }
    // The header carries the option string given here, not the run's own.
    static bool OpenWithReport(const char* options) {
        ResetChannels();
        OptionString.Assign(FakeText("/NOT-THESE"));
        Text<128> given;
        given.Assign(TextView{reinterpret_cast<const uint8_t*>(options), static_cast<uint16_t>(strlen(options))});
        return OpenReportChannel(ReportFileRequest::Asked, given);
    }
    // Writes single bytes, a to z over and over, so that the buffer fills at a point the count
    // decides.
    static void WriteReportBytes(int count) {
        for (int index = 0; index < count; ++index) ReportChannel.Write(static_cast<uint8_t>('a' + index % 26));
    }
};

TEST_F(ChannelsTest, NumbersArePlainOrRightAlignedAndLongerNumbersTakeMoreRoom) {
    FakeRunResult result = Run([] {
        ResetChannels();
        ScreenChannel.WriteSigned(288, 6);
        ScreenChannel.WriteSigned(-212, 6);
        // The lowest 32-bit value is written as a difference because 2147483648 does not fit an
        // int. Its 11 characters overrun the width of 6 and must come out uncut.
        ScreenChannel.WriteSigned(-2147483647 - 1, 6);
        ScreenChannel.WriteUnsigned(0);
        ScreenChannel.WriteUnsigned(4294967295u, 4);
        ScreenChannel.WriteUnsigned(640, 4);
        ScreenChannel.EndLine();
    });
    EXPECT_FALSE(result.ProgramEnded);
    // No separators are written: the blanks are padding alone, as in 288 at width 6 with three
    // blanks and 640 at width 4 with one.
    EXPECT_EQ(console().LineLog(), std::vector<std::string>{"   288  -212-214748364804294967295 640"});
}

TEST_F(ChannelsTest, ReportReachesTheDiskOnlyInWholeBlocksAndAtTheClose) {
    bool opened = false;
    FakeRunResult result = Run([&opened] {
        opened = OpenWithReport("/REPORT");
        WriteReportBytes(3000);
    });
    ASSERT_FALSE(result.ProgramEnded);
    EXPECT_TRUE(opened);
    std::string header = Header("/REPORT");
    // The header and 3000 bytes together fill one block of 2048 but not a second, so the rest is
    // still in memory until the close.
    EXPECT_EQ(Report().size(), 2048u);
    ASSERT_FALSE(Run([] { CloseReportChannel(); }).ProgramEnded);
    EXPECT_EQ(Report().size(), header.size() + 3000);
    EXPECT_EQ(Report().substr(0, header.size()), header);
    // A second close has nothing more to do.
    ASSERT_FALSE(Run([] { CloseReportChannel(); }).ProgramEnded);
    EXPECT_EQ(Report().size(), header.size() + 3000);
}

TEST_F(ChannelsTest, ReportWithoutReportOptionIsTheScreenInOrderWithScreenOutput) {
    // Starts as true so that the false expected below can only come from the call.
    bool opened = true;
    FakeRunResult result = Run([&opened] {
        ResetChannels();
        opened = OpenReportChannel(ReportFileRequest::NotAsked, FakeText("/REPORT"));
        ScreenChannel.Write(FakeText("C:\\X.COM"));
        ReportChannel.Write(FakeText(" -- finding "));
        ReportChannel.EndLine();
    });
    EXPECT_FALSE(result.ProgramEnded);
    EXPECT_FALSE(opened);
    // Both channels land on one row in the order written, which would fail if the report kept a
    // buffer of its own here.
    EXPECT_EQ(console().LineLog(), std::vector<std::string>{"C:\\X.COM -- finding"});
    EXPECT_FALSE(dos().Exists("C:\\TUBRAN.BAJ"));
}

TEST_F(ChannelsTest, ShortWriteOfTheBufferEndsTheRunAtTheNextTestedScreenWrite) {
    dos().LimitWrites(100);
    FakeRunResult result = Run([] {
        OpenWithReport("/REPORT");
        // More than 2048 bytes, so the buffer is written out once in mid-run, and the limit of 100
        // cuts that write short. The failure ends nothing yet: the plain screen line still
        // appears, and DrawLogo is where the run stops.
        WriteReportBytes(2100);
        // Untested screen output goes on.
        ScreenChannel.WriteLine(FakeText("still here"));
        DrawLogo();
    });
    EXPECT_TRUE(result.ProgramEnded);
    // A short write comes without a DOS error, so the program gives its own number, 101, as exit
    // code and in the message.
    EXPECT_EQ(result.ExitCode, 101);
    std::vector<std::string> lines = ScreenLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "still here");
    EXPECT_EQ(lines.back(), "Hiba a riportfile írásakor! Hibakód: 101");
    EXPECT_EQ(dos().OpenHandleCount(), 0);
}

TEST_F(ChannelsTest, DosErrorOfTheBufferWriteIsTheExitCode) {
    dos().FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, "C:\\TUBRAN.BAJ");
    FakeRunResult result = Run([] {
        OpenWithReport("/REPORT");
        // The header is already in the buffer, so 2048 more bytes are sure to force a write.
        WriteReportBytes(2048);
        DrawLogo();
    });
    // Here DOS itself refuses the write, and its number for access denied, 5, is passed on in
    // place of 101.
    EXPECT_EQ(result.ExitCode, 5);
}

TEST_F(ChannelsTest, FailureOfTheLastBlockAtTheCloseEndsTheScanWithItsNumber) {
    // The header alone is longer than 20 bytes, so the report cannot be written in full even if
    // the scan finds nothing.
    dos().LimitWrites(20);
    FakeRunResult result = RunWithTail(" /REPORT /NOWR");
    EXPECT_EQ(result.ExitCode, 101);
    EXPECT_EQ(ScreenLines().back(), "Hiba a riportfile írásakor! Hibakód: 101");
    EXPECT_EQ(dos().OpenHandleCount(), 0);
}

TEST_F(ChannelsTest, EndOfProgramWritesOutTheReport) {
    FakeRunResult result = Run([] {
        OpenWithReport("/REPORT");
        ReportChannel.WriteLine(FakeText("C:\\X.COM"));
        // The report is left open on purpose: ending the program has to run the closing hook,
        // which writes out the buffered rest.
        Dos().EndProgram(255);
    });
    EXPECT_EQ(result.ExitCode, 255);
    EXPECT_EQ(Report(), Header("/REPORT") + "C:\\X.COM\r\n");
    EXPECT_EQ(dos().ClosingHookRuns(), 1);
}

TEST_F(ChannelsTest, ReportThatCannotBeCreatedIsSaidAndFindingsGoToTheScreen) {
    // Only the creation fails. The run goes on, and what is written to the report channel
    // afterwards shows up on the screen below the message.
    dos().FailNext(FakeOperation::CreateFile, DosError::AccessDenied);
    bool opened = true;
    FakeRunResult result = Run([&opened] {
        opened = OpenWithReport("/REPORT");
        ReportChannel.WriteLine(FakeText("found"));
    });
    EXPECT_FALSE(result.ProgramEnded);
    EXPECT_FALSE(opened);
    EXPECT_EQ(ScreenLines(), (std::vector<std::string>{"A riportfile-t nem tudom létrehozni: C:\\TUBRAN.BAJ", "found"}));
}

TEST_F(ChannelsTest, ReportNameTakesTheProgramsPathLessItsLastThreeCharacters) {
    struct Case {
        const char* ProgramPath;
        const char* ReportPath;
    };
    // The last three characters give way to BAJ, so the dot stays: TUBRAN.EXE becomes TUBRAN.BAJ.
    // An empty path has nothing to cut and leaves the bare name BAJ, which is then found in C:\.
    const Case cases[] = {
        {"C:\\UTIL\\TUBRAN.EXE", "C:\\UTIL\\TUBRAN.BAJ"},
        {"C:\\TUBRAN.COM", "C:\\TUBRAN.BAJ"},
        {"", "C:\\BAJ"},
    };
    for (const Case& test : cases) {
        // Each case needs a clean disk, or a report left by the one before could satisfy the
        // check. The reset also drops C:\UTIL, so it is added again.
        machine.Reset();
        dos().AddDirectory("C:\\UTIL");
        dos().SetProgramPath(test.ProgramPath);
        FakeRunResult result = Run([] {
            OpenWithReport("/REPORT");
            CloseReportChannel();
        });
        EXPECT_FALSE(result.ProgramEnded);
        EXPECT_TRUE(dos().Exists(test.ReportPath)) << test.ProgramPath;
    }
}

}  // namespace
