// The option string and what is decided from it.

#include "app/Options.h"

#include "scan/RunState.h"
#include "tests/unit/CoreTest.h"

namespace {

// Feeds DOS command tails and parameter files through the option code on the fake machine and
// checks the joined option string, the flags and values decoded from it, and the screen lines and
// waits that result. The results live in globals such as OptionString, ScanOptions and MemoryTop,
// which the tests read after the run has returned. The steps depend on each other: reset, split
// into words, join the words, then decode. The parameter file tests stop before decoding and look
// at the option string itself.
class OptionsTest : public CoreTest {
protected:
    // The ASSERT leaves only this helper, not the calling test, so the checks after a failed
    // Decode still run.
    void Decode(const std::string& tail) {
        dos().SetCommandTail(tail);
        FakeRunResult result = Run([] {
            ResetOptions();
            SplitCommandLine();
            BuildOptionString();
            DecodeOptions();
        });
        ASSERT_FALSE(result.ProgramEnded);
    }
    std::string Options() const { return std::string(OptionString.View().Data, OptionString.View().Data + OptionString.Length()); }
};

TEST_F(OptionsTest, WordsAreJoinedWithoutSeparatorsAndOnlyAsciiLettersUpperCased) {
    struct Case {
        const char* Tail;
        std::string Expected;
    };
    // A tab and the control characters 01h and 1Fh separate words just as a blank does, so the
    // fourth tail splits into three words.
    const Case cases[] = {
        {"", ""},
        {" C:\\ /KILL /REPORT", "C:\\/KILL/REPORT"},
        {" c:\\dos /kill", "C:\\DOS/KILL"},
        {"\tc:\\x\x01/all\x1f/talk", "C:\\X/ALL/TALK"},
        // 82h is the page's e acute: left as it is.
        {" /k\x82pek", "/K\x82PEK"},
    };
    for (const Case& test : cases) {
        Decode(test.Tail);
        EXPECT_EQ(Options(), test.Expected) << test.Tail;
    }
}

TEST_F(OptionsTest, FirstWordIsThePathAsTypedNotUpperCased) {
    Decode(" c:\\dos /kill");
    // The split words keep their own text: upper-casing applies to the joined string, not to word
    // 0.
    TextView word = CommandLineWord(0);
    EXPECT_EQ(std::string(word.Data, word.Data + word.Length), "c:\\dos");
}

TEST_F(OptionsTest, EveryWordThatContainsAnOptionWordSetsIt) {
    Decode(" /killer /all/talk /network /remove /pakk /mailbox /spec /report /many /nowr");
    EXPECT_TRUE(ScanOptions.Kill);
    EXPECT_TRUE(ScanOptions.All);
    EXPECT_TRUE(ScanOptions.Talk);
    EXPECT_TRUE(ScanOptions.Pak);
    EXPECT_TRUE(ScanOptions.Mail);
    EXPECT_TRUE(ScanOptions.Spec);
    EXPECT_TRUE(ScanOptions.Report);
    EXPECT_TRUE(ScanOptions.Many);
    EXPECT_TRUE(ScanOptions.NoWriteTest);
    EXPECT_FALSE(ScanOptions.Find);
    // /network contains /NET (1) and /remove contains /REM (8), so the mask is 9.
    EXPECT_EQ(ScanOptions.DriveClassMask, 1 | 8);
}

TEST_F(OptionsTest, NoWordsLeaveEveryFlagOffAndTheInitialLists) {
    Decode("");
    EXPECT_FALSE(ScanOptions.Kill || ScanOptions.NoWriteTest || ScanOptions.Mail || ScanOptions.Spec ||
                 ScanOptions.Talk || ScanOptions.All || ScanOptions.Pak || ScanOptions.Report || ScanOptions.Many ||
                 ScanOptions.Find);
    EXPECT_EQ(ScanOptions.DriveClassMask, 0);
    // 9800h is 38912, the same top that /MEMTOP=640 gives.
    EXPECT_EQ(MemoryTop, 0x9800);
    EXPECT_EQ(std::string(ExtensionList.View().Data, ExtensionList.View().Data + ExtensionList.Length()),
              ".EXE.COM.DRV.BIN.SYS.OVR.OVL.OV1.OV2.OV3.OLY.APP");
    EXPECT_TRUE(console().Waits().empty());
}

TEST_F(OptionsTest, DriveClassWordsAddUpTheirBits) {
    struct Case {
        const char* Tail;
        uint8_t Mask;
    };
    // The bits are combined with OR, not summed: /FULL/NET stays 15, where adding would give 16.
    const Case cases[] = {
        {" /NET", 1}, {" /LOC", 2}, {" /FIX", 4}, {" /REM", 8}, {" /FULL", 15},
        {" /NET /FIX", 5}, {" /FULL/NET", 15}, {" /LOC/REM", 10},
        // A path written with forward slashes is part of the option string.
        {" C:/NET", 1},
    };
    for (const Case& test : cases) {
        Decode(test.Tail);
        EXPECT_EQ(ScanOptions.DriveClassMask, test.Mask) << test.Tail;
    }
}

TEST_F(OptionsTest, OnlyNarrowsTheExtensionList) {
    Decode(" /ONLY");
    // This list ends with a dot, unlike the initial one, which ends in .APP.
    EXPECT_EQ(std::string(ExtensionList.View().Data, ExtensionList.View().Data + ExtensionList.Length()), ".COM.EXE.");
}

TEST_F(OptionsTest, MemoryTopIsTheLastWindowsParagraph) {
    struct Case {
        const char* Tail;
        uint16_t Top;
        const char* Line;
    };
    // The top is kB * 64 paragraphs less 2048 (32 kB): 512 * 64 - 2048 = 30720. Values outside 256
    // to 640, or without three digits, fall back to 640. Only three characters are read, so 5120
    // counts as 512.
    const Case cases[] = {
        {" /MEMTOP=640", 38912, "640 kB-ig fogom vizsgálni a memóriát."},
        {" /MEMTOP=512", 30720, "512 kB-ig fogom vizsgálni a memóriát."},
        {" /MEMTOP=256", 14336, "256 kB-ig fogom vizsgálni a memóriát."},
        {" /MEMTOP=255", 38912, "640 kB-ig fogom vizsgálni a memóriát."},
        {" /MEMTOP=641", 38912, "640 kB-ig fogom vizsgálni a memóriát."},
        // The words are joined before the value is read.
        {" /MEMTOP=5 12", 30720, "512 kB-ig fogom vizsgálni a memóriát."},
        {" /MEMTOP=+51", 38912, "640 kB-ig fogom vizsgálni a memóriát."},
        {" /MEMTOP=51", 38912, "640 kB-ig fogom vizsgálni a memóriát."},
        {" /MEMTOP=5120", 30720, "512 kB-ig fogom vizsgálni a memóriát."},
    };
    for (const Case& test : cases) {
        // Each case expects exactly one screen line, so it must start from a fresh screen.
        machine.Reset();
        Decode(test.Tail);
        EXPECT_EQ(MemoryTop, test.Top) << test.Tail;
        EXPECT_EQ(ScreenLines(), std::vector<std::string>{test.Line}) << test.Tail;
    }
}

TEST_F(OptionsTest, FindWaitsHalfASecondAndWarnsOnlyWithTalk) {
    Decode(" /FIND");
    EXPECT_TRUE(ScanOptions.Find);
    EXPECT_EQ(console().Waits(), std::vector<uint16_t>{500});
    EXPECT_TRUE(ScreenLines().empty());

    machine.Reset();
    Decode(" /TALK/FIND");
    EXPECT_EQ(ScreenLines().size(), 4u);
    EXPECT_EQ(ScreenLines()[3], "");
}

class ParameterFileTest : public OptionsTest {
protected:
    // A null fileBytes leaves TUBRAN.EST out. The tail is fixed, so a test can tell whether
    // "/!/KILL" was kept or replaced. DecodeOptions is not run. Returns the screen lines, which
    // are empty when nothing was reported.
    std::vector<std::string> ReadWithFile(const std::string& programPath, const std::string* fileBytes) {
        dos().SetProgramPath(programPath);
        dos().AddDirectory("C:\\UTIL");
        if (fileBytes) dos().AddFile("C:\\UTIL\\TUBRAN.EST", Bytes(*fileBytes));
        dos().SetCommandTail(" /! /KILL");
        FakeRunResult result = Run([] {
            ResetOptions();
            SplitCommandLine();
            BuildOptionString();
            ReadParameterFile();
        });
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_FALSE(result.ProgramEnded);
        return ScreenLines();
    }
};

TEST_F(ParameterFileTest, LinesAreJoinedCutAt80EachAndTheFileEndsAtCtrlZ) {
    std::string longLine = "/ALL" + std::string(90, 'y');
    std::string file = "/kill /all\r\n" + longLine + "\r\n/REPORT\x1a/NET\r\n";
    EXPECT_TRUE(ReadWithFile("C:\\UTIL\\TUBRAN.EXE", &file).empty());
    // The long line has 94 characters; cut at 80, /ALL keeps 76 of its 90 letters. The /NET behind
    // Ctrl-Z is dropped, and the file's text replaces the command line's words.
    EXPECT_EQ(Options(), "/KILL /ALL/ALL" + std::string(76, 'Y') + "/REPORT");
}

TEST_F(ParameterFileTest, MissingFileKeepsTheCommandLineWords) {
    EXPECT_EQ(ReadWithFile("C:\\UTIL\\TUBRAN.EXE", nullptr), std::vector<std::string>{"A paraméter file hiányzik!"});
    EXPECT_EQ(Options(), "/!/KILL");
}

TEST_F(ParameterFileTest, EmptyFileLeavesNoOptionsAtAll) {
    std::string file = "\r\n\n\x1a/KILL";
    EXPECT_EQ(ReadWithFile("C:\\UTIL\\TUBRAN.EXE", &file), std::vector<std::string>{"A paraméter file üres!"});
    // The command line's own /KILL is gone too: unlike a missing file, an empty one clears the
    // string.
    EXPECT_EQ(Options(), "");
}

TEST_F(ParameterFileTest, LastLineWithoutLineEndAndBlanksInsideAreKept) {
    std::string file = "/MEMTOP=512 \n /TALK";
    EXPECT_TRUE(ReadWithFile("C:\\UTIL\\TUBRAN.EXE", &file).empty());
    // A bare line feed ends a line. The two blanks are the first line's last character and the
    // second line's first.
    EXPECT_EQ(Options(), "/MEMTOP=512  /TALK");
}

TEST_F(ParameterFileTest, WithoutAProgramPathTheNameIsJustEst) {
    dos().AddFile("C:\\EST", Bytes("/ALL"));
    EXPECT_TRUE(ReadWithFile("", nullptr).empty());
    EXPECT_EQ(Options(), "/ALL");
}

TEST_F(ParameterFileTest, AReadFailurePartWayKeepsTheWholeLinesReadBefore) {
    // The first block of 128 bytes holds the first line whole and the second
    // line in part; the read of the next block fails.
    std::string file = "/TALK" + std::string(65, 'a') + "\r\n/KILL" + std::string(70, 'b') + "\r\n/ALL\r\n";
    // The first line takes 72 bytes with its line end, so the first block also holds 56 bytes of
    // the second. letThrough lets that block's read succeed.
    dos().FailNext(FakeOperation::ReadFile, DosError::GeneralFailure, 1, "", /*letThrough=*/1);
    EXPECT_TRUE(ReadWithFile("C:\\UTIL\\TUBRAN.EXE", &file).empty());
    // The partial second line is discarded although its /KILL had already been read, and no
    // message is shown.
    EXPECT_EQ(Options(), "/TALK" + std::string(65, 'A'));
    EXPECT_EQ(dos().OpenHandleCount(), 0);
}

}  // namespace
