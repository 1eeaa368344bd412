// The directory walk: order, counts, picking and depth.

#include "scan/Walk.h"

#include <algorithm>

#include "console/Channels.h"
#include "scan/RunState.h"
#include "tests/fixtures/ProgramFixtures.h"
#include "tests/unit/CoreTest.h"

namespace {

// Runs the real directory walk against a simulated DOS disk and console, and judges it by the
// traces it leaves. A test lays out files and directories, calls Walk with a start path and an
// option string, then compares the opened files, which Walk takes from the DOS call log, with the
// expected order. Other checks read ScanTotals, the screen rows, the report file or CurrentPath.
// That path is shared with the walk, which must bring it back to its starting value.
class WalkTest : public CoreTest {
protected:
    // Walks `path` with `options` decided, and gives the files opened.
    std::vector<std::string> Walk(const std::string& path, const std::string& options = "") {
        // Drops the calls logged by the setup or by an earlier Walk in the same test, so the
        // result holds this walk's opens only.
        dos().ClearCallLog();
        // The walk takes its input from globals, so the start path and depth 0 are set inside the
        // stage, just before the call.
        FakeRunResult result = RunScanStage(options, [path] {
            CurrentPath.Assign(FakeText(path));
            DirectoryDepth = 0;
            WalkDirectory();
        });
        EXPECT_FALSE(result.ProgramEnded);
        std::vector<std::string> opened;
        // A logged open is "OpenFile ", the path and one last field. Cutting from position 9 to
        // the last space leaves the path, even if the path has spaces of its own.
        for (const std::string& line : dos().CallLog())
            if (line.rfind("OpenFile ", 0) == 0) opened.push_back(line.substr(9, line.rfind(' ') - 9));
        return opened;
    }
    // The content is a COM image whatever the name says, so C.EXE or HIDDEN.DAT differ from A.COM
    // to the walk by name and attributes, not by bytes.
    void AddProgram(const std::string& path, uint8_t attributes = FileAttribute::Archive) {
        dos().AddFile(path, ProgramImage::ComWithNearJump(0x100, 600).Bytes(), attributes);
    }
    std::string Path() const { return FakeString(CurrentPath); }
};

TEST_F(WalkTest, FilesOfADirectoryComeBeforeItsSubdirectoriesAndEveryFileIsCounted) {
    AddProgram("C:\\A.COM");
    dos().AddFile("C:\\B.TXT", Bytes("text"));
    dos().AddDirectory("C:\\SUB");
    AddProgram("C:\\SUB\\C.EXE");
    // Added after SUB, yet expected before SUB\C.EXE: the walk finishes a directory's own files
    // before it goes down.
    AddProgram("C:\\Z.COM");
    EXPECT_EQ(Walk("C:"), (std::vector<std::string>{"C:\\A.COM", "C:\\Z.COM", "C:\\SUB\\C.EXE"}));
    // B.TXT is counted though never opened, and SUB itself is not counted: A.COM, B.TXT, Z.COM and
    // C.EXE make 4.
    EXPECT_EQ(ScanTotals.FilesSeen, 4u);
    EXPECT_EQ(Path(), "C:");
}

TEST_F(WalkTest, AnEmptyDirectoryWritesNothingAndCountsNothing) {
    dos().AddDirectory("C:\\EMPTY");
    EXPECT_TRUE(Walk("C:\\EMPTY").empty());
    EXPECT_EQ(ScanTotals.FilesSeen, 0u);
    EXPECT_TRUE(console().Output().empty());
}

TEST_F(WalkTest, ExtensionsArePickedOnlyWhenWholeAndListed) {
    // PROG.EX, PROG.E and X.CO are beginnings of listed extensions and must not match. PROG.OV1
    // and PROG.APP are picked by default but not with /ONLY.
    for (const char* name : {"PROG.EX", "PROG.E", "PROG", "PROG.OV1", "PROG.APP", "PROG.COM", "PROG.EXE", "X.SYS",
                             "X.TXT", "X.CO"})
        AddProgram(std::string("C:\\") + name);
    EXPECT_EQ(Walk("C:"), (std::vector<std::string>{"C:\\PROG.OV1", "C:\\PROG.APP", "C:\\PROG.COM", "C:\\PROG.EXE",
                                                    "C:\\X.SYS"}));
    EXPECT_EQ(Walk("C:", " /ONLY"), (std::vector<std::string>{"C:\\PROG.COM", "C:\\PROG.EXE"}));
    EXPECT_EQ(Walk("C:", " /ALL").size(), 10u);
}

TEST_F(WalkTest, AllExaminesHiddenAndSystemFilesToo) {
    // The .DAT extension is picked only through /ALL, so these opens show both the option and the
    // attributes at work.
    AddProgram("C:\\HIDDEN.DAT", FileAttribute::Hidden);
    AddProgram("C:\\SYSTEM.DAT", FileAttribute::System | FileAttribute::ReadOnly);
    EXPECT_EQ(Walk("C:", " /ALL"), (std::vector<std::string>{"C:\\HIDDEN.DAT", "C:\\SYSTEM.DAT"}));
}

TEST_F(WalkTest, ADirectoryWithAnyOtherAttributeBitIsNotEntered) {
    dos().AddDirectory("C:\\ARCHIVE", FileAttribute::Directory | FileAttribute::Archive);
    dos().AddDirectory("C:\\LOCKED", FileAttribute::Directory | FileAttribute::ReadOnly);
    dos().AddDirectory("C:\\PLAIN");
    AddProgram("C:\\ARCHIVE\\A.COM");
    AddProgram("C:\\LOCKED\\B.COM");
    AddProgram("C:\\PLAIN\\C.COM");
    EXPECT_EQ(Walk("C:"), std::vector<std::string>{"C:\\PLAIN\\C.COM"});
}

TEST_F(WalkTest, SixteenLevelsAreExaminedAndDeeperOnesSkippedSilently) {
    std::string path = "C:";
    // The deepest path has 2 + 9 * 3 + 11 * 4 = 73 characters, shorter than the 77 that the next
    // test expects to be walked, so depth and not path length stops this walk.
    for (int level = 1; level <= 20; ++level) {
        path += "\\L" + std::to_string(level);
        dos().AddDirectory(path);
        AddProgram(path + "\\P.COM");
    }
    AddProgram("C:\\TOP.COM");
    std::vector<std::string> opened = Walk("C:");
    // The starting directory is the first level: TOP.COM and the programs of L1 to L15 make 16.
    // The assertion also guards front() and back() below, which need a vector that is not empty.
    ASSERT_EQ(opened.size(), 16u);
    EXPECT_EQ(opened.front(), "C:\\TOP.COM");
    EXPECT_NE(opened.back().find("\\L15\\P.COM"), std::string::npos);
    EXPECT_EQ(Path(), "C:");
}

TEST_F(WalkTest, SubdirectoryWhosePathWouldNotFitIsSkippedAndTheParentKeepsItsPath) {
    // "C:\" and eight names of 8 characters make 74 characters; one more
    // name of 8 would make 83.
    std::string path = "C:";
    for (int level = 0; level < 8; ++level) {
        path += "\\DIRECTRY";
        dos().AddDirectory(path);
    }
    // Comes before AB, so the walk must go on to the next subdirectory after the skip, with the
    // parent's path intact.
    dos().AddDirectory(path + "\\TOOLONG1");
    AddProgram(path + "\\TOOLONG1\\LOST.COM");
    // This path has 77 characters and is entered. The limit concerns the directory's path:
    // HERE.COM's full name has 83 characters and is still opened.
    dos().AddDirectory(path + "\\AB");
    AddProgram(path + "\\AB\\FITS.COM");
    AddProgram(path + "\\HERE.COM");
    std::vector<std::string> opened = Walk("C:");
    EXPECT_EQ(opened, (std::vector<std::string>{path + "\\HERE.COM", path + "\\AB\\FITS.COM"}));
    EXPECT_EQ(Path(), "C:");
}

TEST_F(WalkTest, ASearchErrorOtherThanNoMoreFilesEndsThatListing) {
    AddProgram("C:\\A.COM");
    AddProgram("C:\\B.COM");
    AddProgram("C:\\C.COM");
    // The search fails after A.COM was found. That file is still examined and counted, while B.COM
    // and C.COM are never reached.
    dos().FailNext(FakeOperation::FindNext, DosError::PathNotFound, 1);
    EXPECT_EQ(Walk("C:"), std::vector<std::string>{"C:\\A.COM"});
    EXPECT_EQ(ScanTotals.FilesSeen, 1u);
}

TEST_F(WalkTest, RunningNameClearsOnly66ColumnsAndFindingsStayOnItsRow) {
    std::string longDirectory = "C:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF";
    dos().AddDirectory(longDirectory);
    AddProgram(longDirectory + "\\LONGNAME.COM");
    // Must be examined after LONGNAME.COM, since the test is about a short name written over a
    // longer one.
    AddProgram(longDirectory + "\\X.COM");
    Walk(longDirectory);
    std::string longName = longDirectory + "\\LONGNAME.COM";
    // The directory has 56 characters, so the long name has 69 and the short one 62. The row then
    // holds the short name, 4 blanks and the "COM" left from column 67 on.
    ASSERT_GT(longName.size(), 66u);
    std::string shortName = longDirectory + "\\X.COM";
    // The short name covers the first 66 columns; the long name's last four
    // columns stay behind it.
    std::string expected = shortName + std::string(66 - shortName.size(), ' ') + longName.substr(66);
    EXPECT_EQ(console().RowText(1), expected);
    EXPECT_TRUE(console().LineLog().empty());
}

TEST_F(WalkTest, ReportGetsEveryExaminedFilesNameAndTheScreenOnlyTheRunningName) {
    AddProgram("C:\\A.COM");
    dos().AddFile("C:\\B.TXT", Bytes("x"));
    Walk("C:", " /REPORT");
    // The report channel is closed before the file's bytes are read back.
    ASSERT_FALSE(Run([] { CloseReportChannel(); }).ProgramEnded);
    std::vector<uint8_t> report = dos().FileBytes("C:\\TUBRAN.BAJ");
    std::string text(report.begin(), report.end());
    EXPECT_NE(text.find("\r\n\r\nC:\\A.COM\r\n"), std::string::npos);
    EXPECT_EQ(text.find("B.TXT"), std::string::npos);
    EXPECT_EQ(console().RowText(1), "C:\\A.COM");
}

// A directory the platform read only in part (on the host, an archive or
// an image shown as a directory) is said once the walk has left it: on its
// own row, which the next name does not cover, in CP437.  The question is
// asked of every directory walked, after its subdirectories.
TEST_F(WalkTest, ADirectoryReadInPartIsSaidOnARowOfItsOwnWhenTheWalkLeavesIt) {
    AddProgram("C:\\A.ZIP\\X.COM");
    AddProgram("C:\\A.ZIP\\IN\\Y.COM");
    AddProgram("C:\\B\\Z.COM");
    dos().SetReadingGap("C:\\A.ZIP", ReadingGap::Damaged);
    Walk("C:");
    // The escapes are CP437 letters. A hex escape takes in every hex digit after it, so a letter
    // from a to f must not follow one directly.
    const std::string said = "C:\\A.ZIP ** Csak r\x82szben olvashat\xA2: s\x82r\x81lt!";
    EXPECT_EQ(console().RowText(1), said);
    EXPECT_EQ(console().RowText(2), "C:\\B\\Z.COM");
    EXPECT_EQ(console().LineLog(), std::vector<std::string>{said});
    std::vector<std::string> asked;
    for (const std::string& line : dos().CallLog())
        if (line.rfind("ReadingGapOfDirectory ", 0) == 0) asked.push_back(line.substr(22));
    // A directory is asked about only after its subdirectories, so IN comes before A.ZIP and the
    // starting directory comes last.
    EXPECT_EQ(asked, (std::vector<std::string>{"C:\\A.ZIP\\IN", "C:\\A.ZIP", "C:\\B", "C:"}));
}

TEST_F(WalkTest, EachReasonForReadingInPartHasItsOwnWords) {
    const std::pair<ReadingGap, const char*> cases[] = {
        {ReadingGap::EntryLimit, "túl sok bejegyzés"},
        {ReadingGap::DepthLimit, "túl mély katalógusszint"},
        {ReadingGap::NestingLimit, "túl mélyen egymásba csomagolva"},
        {ReadingGap::WorkBudget, "túl sok kicsomagolás"},
        {ReadingGap::Damaged, "sérült"},
        {ReadingGap::MemberTooLarge, "túl nagy file van benne"},
    };
    for (const auto& [gap, words] : cases) {
        // Each case needs a fresh machine, because the sentence is looked for on row 1 and the gap
        // set before must not remain.
        machine.Reset();
        dos().AddDirectory("C:\\DISK.IMG");
        dos().SetReadingGap("C:\\DISK.IMG", gap);
        Walk("C:\\DISK.IMG");
        EXPECT_EQ(console().RowText(1), Cp(std::string("C:\\DISK.IMG ** Csak részben olvasható: ") + words + "!"));
    }
}

// The root of the current drive is the walk's empty path: named by its drive.
TEST_F(WalkTest, TheCurrentDrivesRootReadInPartIsNamedByItsDrive) {
    dos().AddDrive('A', FakeDriveKind::Floppy);
    dos().SetCurrentDrive('A');
    AddProgram("A:\\X.COM");
    // The gap is set under the empty path, the same one the walk starts with, while the screen
    // must show "A:".
    dos().SetReadingGap("", ReadingGap::EntryLimit);
    Walk("");
    EXPECT_EQ(console().RowText(1), "A: ** Csak r\x82szben olvashat\xA2: t\xA3l sok bejegyz\x82s!");
}

// With /REPORT the report has the directory's name and the words as an
// examined file's name and note, and the screen keeps its row as well.
TEST_F(WalkTest, ReportGetsTheDirectoryReadInPartAsANameAndANote) {
    AddProgram("C:\\A.ZIP\\X.COM");
    AddProgram("C:\\B.COM");
    dos().SetReadingGap("C:\\A.ZIP", ReadingGap::WorkBudget);
    Walk("C:", " /REPORT");
    ASSERT_FALSE(Run([] { CloseReportChannel(); }).ProgramEnded);
    std::vector<uint8_t> report = dos().FileBytes("C:\\TUBRAN.BAJ");
    std::string text(report.begin(), report.end());
    const std::string words = " ** Csak r\x82szben olvashat\xA2: t\xA3l sok kicsomagol\xA0s!";
    // B.COM comes first although added second, as a file of the starting directory. A.ZIP follows
    // its own program, with the note on a line of its own; the screen has name and note on one
    // row.
    EXPECT_NE(text.find("\r\n\r\nC:\\B.COM\r\nC:\\A.ZIP\\X.COM\r\nC:\\A.ZIP\r\n" + words + "\r\n"), std::string::npos)
        << text;
    EXPECT_EQ(console().RowText(1), "C:\\A.ZIP" + words);
}

}  // namespace
