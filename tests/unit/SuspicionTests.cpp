// The suspicion heuristic and the complemented sample copies.

#include "scan/Suspicion.h"

#include "console/Channels.h"
#include "scan/FileExamination.h"
#include "scan/RunState.h"
#include "scan/ScannedFile.h"
#include "scan/Walk.h"
#include "tests/fixtures/ProgramFixtures.h"
#include "tests/unit/CoreTest.h"

namespace {

class SuspicionTest : public CoreTest {
protected:
    // Places the program under the given name, runs the scan stage on it and returns what the
    // screen shows. The check inside is an EXPECT because a GoogleTest ASSERT can only be used in
    // a function that returns void.
    std::vector<std::string> Examine(const ProgramImage& image, const std::string& options = " /FIND",
                                     const std::string& name = "C:\\GAMES\\PLAY.COM") {
        dos().AddFile(name, image.Bytes());
        FakeRunResult result = ExamineAsScanStage(options, name);
        EXPECT_FALSE(result.ProgramEnded);
        return ScreenLines();
    }
    // A program with hits at entry positions 4 and 20, and what /FIND/MAIL
    // shows for it.
    static ProgramImage TwoHitProgram() {
        ProgramImage image = ProgramImage::ComWithNearJump(100, 900);
        image.PutAtEntry(4, HexBytes("E8 00 00 5B")).PutAtEntry(20, HexBytes("E8 00 00 5E"));
        return image;
    }
    // The copy line follows each hit, so it appears twice although both lines name the same file.
    static std::vector<std::string> TwoHitLines() {
        return {"  Gyanús! Index:   288:4", "  Gyanús file másolata: C:\\GAMES\\PLAY.CO!", "  Gyanús! Index:   288:20",
                "  Gyanús file másolata: C:\\GAMES\\PLAY.CO!"};
    }
    // Each byte of the copy is the one's complement of the original, so E8 is stored as 17h. The
    // cast is needed because ~ works on an int: ~17h is FFFFFFE8h and must be cut back to E8h
    // before comparing. The sizes are asserted first, which keeps the index inside both strings.
    void ExpectWholeComplementedCopy(const ProgramImage& image) {
        ByteString copy = dos().FileBytes("C:\\GAMES\\PLAY.CO!");
        ASSERT_EQ(copy.size(), image.Bytes().size());
        for (size_t index = 0; index < copy.size(); ++index)
            ASSERT_EQ(static_cast<uint8_t>(~copy[index]), image.Bytes()[index]) << index;
    }
};

TEST_F(SuspicionTest, CallToTheNextInstructionAndAPopOfBxOrSiIsAHitAtPositions0To32) {
    struct Case {
        uint32_t Position;
        const char* Bytes;
        bool Hit;
    };
    // 32 is the last position that counts and 33 the first that does not. 58 and 5D are pops of AX
    // and BP, which are no hits, and E8 01 00 calls one byte further than the next instruction.
    const Case cases[] = {
        {0, "E8 00 00 5B", true},  {32, "E8 00 00 5E", true}, {33, "E8 00 00 5B", false},
        {0, "E8 00 00 58", false}, {0, "E8 00 00 5D", false}, {0, "E8 01 00 5B", false},
    };
    for (const Case& test : cases) {
        machine.Reset();
        ProgramImage image = ProgramImage::ComWithNearJump(100, 900);
        image.PutAtEntry(test.Position, HexBytes(test.Bytes));
        std::vector<std::string> lines = Examine(image);
        if (test.Hit) {
            EXPECT_EQ(lines, std::vector<std::string>{"  Gyanús! Index:   288:" + std::to_string(test.Position)})
                << test.Bytes;
            // The total is that of a single case and does not add up over the loop.
            EXPECT_EQ(ScanTotals.Suspicious, 1);
        } else {
            EXPECT_TRUE(lines.empty()) << test.Bytes;
            EXPECT_EQ(ScanTotals.Suspicious, 0);
        }
    }
}

TEST_F(SuspicionTest, IndexIsSignedAndTheSameForEveryHitOfAFile) {
    // Both indexes in these tests agree with length less entry offset less 512. Here that is 600 -
    // 300 - 512 = -212, against 900 - 100 - 512 = 288 elsewhere. The position inside the entry
    // code does not enter into it, so hits at 4 and 20 share one index.
    ProgramImage image = ProgramImage::ComWithNearJump(300, 600);
    image.PutAtEntry(4, HexBytes("E8 00 00 5B")).PutAtEntry(20, HexBytes("E8 00 00 5E"));
    EXPECT_EQ(Examine(image), (std::vector<std::string>{"  Gyanús! Index:  -212:4", "  Gyanús! Index:  -212:20"}));
    EXPECT_EQ(ScanTotals.Suspicious, 2);
}

TEST_F(SuspicionTest, WithoutFindNothingIsLookedFor) {
    // The same program gives a hit at 288:0 when /FIND is set, so an empty screen here is due to
    // the missing option.
    ProgramImage image = ProgramImage::ComWithNearJump(100, 900);
    image.PutAtEntry(0, HexBytes("E8 00 00 5B"));
    EXPECT_TRUE(Examine(image, "").empty());
}

TEST_F(SuspicionTest, SampleCopyIsTheComplementBesideTheFileAndLeavesThePositionAlone) {
    ProgramImage image = TwoHitProgram();
    EXPECT_EQ(Examine(image, " /FIND/MAIL"), TwoHitLines());
    ExpectWholeComplementedCopy(image);
    // Making the copy must not change a byte of the file it is made from.
    EXPECT_EQ(dos().FileBytes("C:\\GAMES\\PLAY.COM"), image.Bytes());
}

TEST_F(SuspicionTest, RecognisersSeeThePositionBehindTheEntryBufferAfterACopy) {
    ProgramImage image = ProgramImage::ComWithNearJump(100, 900);
    image.PutAtEntry(0, HexBytes("E8 00 00 5B"));
    dos().AddFile("C:\\GAMES\\PLAY.COM", image.Bytes());
    uint32_t position = 0;
    FakeRunResult result = RunScanStage(" /FIND/MAIL", [&] {
        // These steps prepare by hand what CheckSuspicion works on: the current name, the open
        // file, its length and an entry buffer filled from offset 100.
        CurrentFileName.Assign(FakeText("C:\\GAMES\\PLAY.COM"));
        FileOpenMode = FileAccess::ReadOnly;
        if (Failed(OpenScannedFile(CurrentFileName))) return;
        FileLength = 900;
        IgnoreResult(SeekScannedFile(100));
        for (uint16_t index = 0; index < kEntrySize; ++index) (void)ReadScannedByte(EntryBuffer[index]);
        CheckSuspicion();
        // The position has to be taken while the file is still open, and after CheckSuspicion,
        // which makes the copy.
        position = ScannedFilePosition();
        CloseScannedFileIfOpen();
    });
    EXPECT_FALSE(result.ProgramEnded);
    // Entry offset 100 plus the 256 bytes read into the entry buffer. Code that goes on reading
    // after the suspicion check depends on finding the file there, whether or not a copy was made.
    EXPECT_EQ(position, 356u);
    EXPECT_TRUE(dos().Exists("C:\\GAMES\\PLAY.CO!"));
}

TEST_F(SuspicionTest, NoCopyWithoutMoreFreeSpaceThanTheFileOrForANameEndingInTheMark) {
    ProgramImage image = ProgramImage::ComWithNearJump(100, 900);
    image.PutAtEntry(0, HexBytes("E8 00 00 5B"));
    // The file is 900 bytes long and free space must be greater than that, not equal: 900 is
    // refused here and 901 is enough below.
    dos().SetFreeSpace('C', 900);
    EXPECT_EQ(Examine(image, " /FIND/MAIL/TALK"),
              (std::vector<std::string>{"  Gyanús! Index:   288:0", "  Nincs elég hely a másolatnak."}));
    EXPECT_FALSE(dos().Exists("C:\\GAMES\\PLAY.CO!"));

    machine.Reset();
    dos().SetFreeSpace('C', 901);
    (void)Examine(image, " /FIND/MAIL");
    EXPECT_TRUE(dos().Exists("C:\\GAMES\\PLAY.CO!"));

    machine.Reset();
    // A copy met later by the walk would be written over itself.
    ByteString before = image.Bytes();
    EXPECT_EQ(Examine(image, " /FIND/MAIL/ALL", "C:\\GAMES\\PLAY.CO!"),
              std::vector<std::string>{"  Gyanús! Index:   288:0"});
    // The name already ends in '!', so the copy's name would be the file's own. The bytes must be
    // unchanged, while the hit itself is still shown and counted.
    EXPECT_EQ(dos().FileBytes("C:\\GAMES\\PLAY.CO!"), before);
    EXPECT_EQ(ScanTotals.Suspicious, 1);
}

// A length of 2 GiB or more is no negative number: the free space of a
// drive (at most 7FFFFFFFh, below 0 for a drive that does not answer) never
// exceeds it, so no copy is begun that would fill the drive half-way.
TEST_F(SuspicionTest, NoCopyOfAFileAsLongAsTheFreeSpaceOrOf2GiBAndMore) {
    struct Case {
        uint32_t Length;
        int32_t FreeSpace;
        const char* Name;
    };
    // Taken as signed numbers, 80000000h and FFFFFFFFh would be negative and so smaller than any
    // free space, and the copy would be allowed. 7FFFFFFFh against 7FFFFFFFh checks that equal is
    // not enough. In the last case the length is an ordinary 900, but drive Q: was never set up.
    const Case cases[] = {
        {0x80000000u, 0x7FFFFFFF, "C:\\GAMES\\PLAY.COM"},
        {0xFFFFFFFFu, 10'000'000, "C:\\GAMES\\PLAY.COM"},
        {0x7FFFFFFFu, 0x7FFFFFFF, "C:\\GAMES\\PLAY.COM"},
        {0xFFFFFFFFu, 0, "C:\\GAMES\\PLAY.COM"},
        {900, 0, "Q:\\GAMES\\PLAY.COM"},
    };
    for (const Case& test : cases) {
        machine.Reset();
        dos().SetFreeSpace('C', test.FreeSpace);
        dos().AddFile("C:\\GAMES\\PLAY.COM", ProgramImage::ComWithNearJump(100, 900).Bytes());
        // Starts as true, so the test also fails if the run ends before MakeSampleCopy has given
        // its answer.
        bool made = true;
        FakeRunResult result = RunScanStage(" /FIND/MAIL/TALK", [&] {
            CurrentFileName.Assign(FakeText(test.Name));
            FileOpenMode = FileAccess::ReadOnly;
            // The file opened is always the one on C:. Only the name passed to MakeSampleCopy
            // varies, and with it the drive whose free space is asked for.
            IgnoreResult(OpenScannedFile(FakeText("C:\\GAMES\\PLAY.COM")));
            // The length is simply set, so the test needs no file of that size; the one on the
            // fake disk has 900 bytes.
            FileLength = test.Length;
            made = MakeSampleCopy(CurrentFileName);
            CloseScannedFileIfOpen();
        });
        EXPECT_FALSE(result.ProgramEnded) << test.Length;
        EXPECT_FALSE(made) << test.Length;
        EXPECT_EQ(ScreenLines(), std::vector<std::string>{"  Nincs elég hely a másolatnak."}) << test.Length;
        EXPECT_FALSE(dos().Exists("C:\\GAMES\\PLAY.CO!")) << test.Length;
        // A copy that was begun and then deleted would also be missing at the end, so the call log
        // is searched as well. rfind with position 0 matches only at the start of an entry, and 0
        // means the entry begins with CreateFile.
        for (const std::string& call : dos().CallLog()) EXPECT_NE(call.rfind("CreateFile", 0), 0u) << call;
    }
}

// Every hit names the copy, but it is made only once: made again, a copy
// that fails half-way would destroy the whole one named before.
TEST_F(SuspicionTest, ASecondHitNamesTheCopyAgainWithoutMakingItAgain) {
    ProgramImage image = TwoHitProgram();
    // A copy made again would fail at its first write (the first copy
    // takes eight writes of 128 bytes or less).
    dos().FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, "C:\\GAMES\\PLAY.CO!", 8);
    // 900 bytes in pieces of 128 make seven full writes and one of 4 bytes. The fault waits behind
    // these eight, so only a second copy could run into it.
    EXPECT_EQ(Examine(image, " /FIND/MAIL"), TwoHitLines());
    ExpectWholeComplementedCopy(image);
    int creations = 0;
    // Counts the entries that begin with CreateFile for any file, so the 1 expected below also
    // rules out a copy under another name.
    for (const std::string& call : dos().CallLog()) creations += call.rfind("CreateFile", 0) == 0 ? 1 : 0;
    EXPECT_EQ(creations, 1);
}

// The copy line names a copy the user can rely on: one that was created and
// written whole.  A part of a copy (a full disk, a failing write or close)
// is deleted again and not named.
TEST_F(SuspicionTest, OnlyAWholeCopyIsNamedAndAPartOfOneIsDeleted) {
    ProgramImage image = ProgramImage::ComWithNearJump(100, 900);
    image.PutAtEntry(0, HexBytes("E8 00 00 5B"));
    struct Case {
        const char* What;
        std::function<void(FakeDos&)> Fault;
    };
    // The faults hit the copy at different stages. The limit of 300 bytes falls inside the third
    // write, which would cover bytes 256 to 383. In the last case all the bytes were written, but
    // a copy whose close failed does not count as whole either.
    const Case cases[] = {
        {"create refused", [](FakeDos& dos) { dos.FailNext(FakeOperation::CreateFile, DosError::AccessDenied); }},
        {"full disk", [](FakeDos& dos) { dos.LimitWrites(300); }},
        {"second write fails",
         [](FakeDos& dos) { dos.FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, "C:\\GAMES\\PLAY.CO!", 1); }},
        {"close fails",
         [](FakeDos& dos) { dos.FailNext(FakeOperation::CloseFile, DosError::AccessDenied, 1, "C:\\GAMES\\PLAY.CO!"); }},
    };
    for (const Case& test : cases) {
        machine.Reset();
        test.Fault(dos());
        // Only the hit is shown. The missing copy line is what tells the user that there is no
        // copy to rely on.
        EXPECT_EQ(Examine(image, " /FIND/MAIL"), std::vector<std::string>{"  Gyanús! Index:   288:0"}) << test.What;
        EXPECT_FALSE(dos().Exists("C:\\GAMES\\PLAY.CO!")) << test.What;
        EXPECT_EQ(dos().FileBytes("C:\\GAMES\\PLAY.COM"), image.Bytes()) << test.What;
        // A failed copy takes nothing away from the finding, which is still counted once.
        EXPECT_EQ(ScanTotals.Suspicious, 1) << test.What;
    }
}

}  // namespace
