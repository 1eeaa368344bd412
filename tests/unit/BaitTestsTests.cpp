// The bait tests for an active infector.

#include "integrity/BaitTests.h"

#include "app/Run.h"
#include "console/Channels.h"
#include "tests/fixtures/ProgramFixtures.h"
#include "tests/unit/CoreTest.h"

namespace {

// Builds the expected file in layers over a fixed 4096 bytes: 0x90 filler, zeros over the first
// 0x200 bytes, the header at 0 and the code at 0x200. The copies overwrite and never insert, so
// the length stays 4096 whatever the pieces hold.
ByteString ExpectedExeBait() {
    ByteString bait(4096, 0x90);
    std::fill(bait.begin(), bait.begin() + 0x200, 0);
    ByteString header = HexBytes("4D 5A 00 00 08 00 00 00 20 00 00 00 FF FF 00 00 00 00 00 00 00 00 00 00 22 00 00 00 "
                                 "01 00 FB 20 72 6A");
    std::copy(header.begin(), header.end(), bait.begin());
    ByteString code = HexBytes("EB 01 90 B4 4C CD 21");
    std::copy(code.begin(), code.end(), bait.begin() + 0x200);
    return bait;
}

// The same seven code bytes as in the EXE bait, but at offset 0, with no header before them. The
// filler runs from offset 7 to the end.
ByteString ExpectedComBait() {
    ByteString bait(4096, 0x90);
    ByteString code = HexBytes("EB 01 90 B4 4C CD 21");
    std::copy(code.begin(), code.end(), bait.begin());
    return bait;
}

// Runs one bait test by itself on the fake machine. The answer comes out through a captured
// variable because Run returns only how the run ended. ProgramEnded must be false: a run that
// ended early would leave the variable at its initial false and look like an unchanged bait.
class BaitTest : public CoreTest {
protected:
    bool RunExe() {
        bool infected = false;
        FakeRunResult result = Run([&] {
            ResetChannels();
            infected = BaitTestExe();
        });
        EXPECT_FALSE(result.ProgramEnded);
        return infected;
    }
    bool RunCom() {
        bool infected = false;
        FakeRunResult result = Run([&] {
            ResetChannels();
            infected = BaitTestCom();
        });
        EXPECT_FALSE(result.ProgramEnded);
        return infected;
    }
};

TEST_F(BaitTest, BaitsAreTheTwoHarmlessProgramsByteForByte) {
    // A bait whose deletion fails stays behind to be read.
    dos().FailNext(FakeOperation::DeleteFile, DosError::AccessDenied, 2);
    EXPECT_FALSE(RunExe());
    EXPECT_FALSE(RunCom());
    EXPECT_EQ(dos().FileBytes("C:\\TST!FIL.EXE"), ExpectedExeBait());
    EXPECT_EQ(dos().FileBytes("C:\\USER@EXA.COM"), ExpectedComBait());
    EXPECT_EQ(ScreenLines(), (std::vector<std::string>{".EXE file teszt rendben!", ".COM file teszt rendben!"}));
}

// The bait goes to the current directory, not to the root or the program's own directory. An empty
// listing would also be seen if no bait had been made, so the call log has to show the creation as
// well.
TEST_F(BaitTest, CleanBaitIsDeletedFromTheCurrentDirectory) {
    dos().AddDirectory("C:\\WORK");
    ASSERT_FALSE(Failed(dos().ChangeDirectory(FakeText("C:\\WORK"))));
    EXPECT_FALSE(RunExe());
    EXPECT_TRUE(dos().ListNames("C:\\WORK").empty());
    bool created = false;
    for (const std::string& call : dos().CallLog())
        if (call.rfind("CreateFile C:\\WORK\\TST!FIL.EXE", 0) == 0) created = true;
    EXPECT_TRUE(created);
}

// The limit is exclusive: 8000 free bytes are refused and 8001 are enough. A refused test returns
// false just as a passed one does, so only the message tells them apart, and nothing may have been
// created by then.
TEST_F(BaitTest, ItNeedsMoreThan8000BytesFree) {
    dos().SetFreeSpace('C', 8000);
    EXPECT_FALSE(RunExe());
    EXPECT_EQ(ScreenLines(), std::vector<std::string>{" A lemezen nincs elég hely (min. 8 kB). Teszt nem történt."});
    EXPECT_TRUE(dos().ListNames("C:\\").empty());
    // Without this the refusal would still be among the lines compared after the second run.
    console().Reset();
    dos().SetFreeSpace('C', 8001);
    EXPECT_FALSE(RunExe());
    EXPECT_EQ(ScreenLines(), std::vector<std::string>{".EXE file teszt rendben!"});
}

// A failed creation is reported as false, not as an infection, and the message is the only sign
// that nothing was tested.
TEST_F(BaitTest, BaitThatCannotBeCreatedIsNoTest) {
    dos().FailNext(FakeOperation::CreateFile, DosError::AccessDenied);
    EXPECT_FALSE(RunCom());
    EXPECT_EQ(ScreenLines(), std::vector<std::string>{" A lemez nem írható. Teszt nem történt."});
}

// The first 100 writes pass, the next one fails and the later ones go on. The failure costs a
// single byte, 4096 - 1 = 4095, which is enough for the size to differ. The EXE sample is renamed
// to SENDTOME.VRS, while the COM sample takes SENDTOME.VIR.
TEST_F(BaitTest, ChangedBaitRingsTwiceAndIsKeptUnderItsNewName) {
    // A write that fails leaves the bait shorter, which counts as a change.
    dos().FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, "", /*letThrough=*/100);
    EXPECT_TRUE(RunExe());
    EXPECT_EQ(console().BellCount(), 2);
    EXPECT_EQ(ScreenLines(), (std::vector<std::string>{" Az .EXE file-ok nyitáskor vagy záráskor megfertőződnek!",
                                                      "Tesztfile átnevezve. Az új név: SendToMe.Vrs"}));
    EXPECT_EQ(dos().FileBytes("C:\\SENDTOME.VRS").size(), 4095u);
    EXPECT_FALSE(dos().Exists("C:\\TST!FIL.EXE"));
}

// The first open passes and the second fails, and RunCom still returns true: a bait that cannot be
// opened again counts as changed. The older sample must come through with its bytes intact, so the
// rename may not replace it.
TEST_F(BaitTest, AnEarlierSampleMakesTheRenameFailAndTheBaitKeepsItsName) {
    dos().AddFile("C:\\SENDTOME.VIR", Bytes("old"));
    dos().FailNext(FakeOperation::OpenFile, DosError::AccessDenied, 1, "", /*letThrough=*/1);
    EXPECT_TRUE(RunCom());
    EXPECT_EQ(ScreenLines(), (std::vector<std::string>{
                                 " A .COM file-ok nyitáskor vagy záráskor megfertőződnek!",
                                 "A tesztfile nem átnevezhető (Már létezik a SendToMe.Vir file.).",
                                 "Ha lehet, küldd el nekem az átnevezett régi SendToMe.Vir file-t,",
                                 "és az újat is, persze csak akkor, ha nem tudja a program kiirtani...",
                             }));
    EXPECT_TRUE(dos().Exists("C:\\USER@EXA.COM"));
    EXPECT_EQ(dos().FileBytes("C:\\SENDTOME.VIR"), Bytes("old"));
}

// The failed write makes the EXE bait look changed, which brings up the question. Esc there ends
// the run with exit code 0, and the missing TUBRAN.BAJ shows that the report had not been created
// yet although /REPORT was given.
TEST_F(BaitTest, AChangedBaitAsksToGoOnAndEscEndsTheRunBeforeAnyFile) {
    dos().FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, "", /*letThrough=*/10);
    dos().AddFile("C:\\X.COM", Bytes("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"));
    console().QueueKeys("\x1b");
    FakeRunResult result = RunWithTail(" /REPORT");
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_TRUE(ScreenShows("Ha folytatom, terjeszthetem a fertőzést. Folytassam? [Enter]-Igen, [Esc]-Nem"));
    EXPECT_FALSE(dos().Exists("C:\\TUBRAN.BAJ"));

    // Enter goes on: the COM bait follows and the scan runs.
    machine.Reset();
    dos().FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, "", /*letThrough=*/10);
    // The x is neither of the two answers offered, so the Enter after it is what lets the run go
    // on.
    console().QueueKeys("x\r");
    FakeRunResult onward = RunWithTail("");
    EXPECT_EQ(onward.ExitCode, 0);
    EXPECT_TRUE(ScreenShows(".COM file teszt rendben!"));
}

}  // namespace
