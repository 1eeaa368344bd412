// File examination: the notes, the entry point and the entry buffer.

#include "scan/FileExamination.h"

#include "app/Options.h"
#include "app/Run.h"
#include "console/Channels.h"
#include "scan/ScannedFile.h"
#include "tests/fixtures/ProgramFixtures.h"
#include "tests/unit/CoreTest.h"

namespace {

class FileExaminationTest : public CoreTest {
protected:
    // Examines C:\X.COM (or `name`) holding `bytes`; gives the lines written.
    std::vector<std::string> Examine(const ByteString& bytes, const std::string& options = "",
                                     const std::string& name = "C:\\X.COM") {
        // The file is added and then examined in one step, so an injected fault has to be set
        // before Examine is called. Tests that call it more than once reset the machine in
        // between.
        dos().AddFile(name, bytes);
        FakeRunResult result = ExamineAsScanStage(options, name);
        EXPECT_FALSE(result.ProgramEnded);
        // Only the report file may stay open.
        EXPECT_EQ(dos().OpenHandleCount(), options.find("REPORT") == std::string::npos ? 0 : 1);
        return ScreenLines();
    }
    // A copy of the global buffer, which the next examination may overwrite.
    ByteString Entry() const { return ByteString(EntryBuffer, EntryBuffer + kEntrySize); }
};

TEST_F(FileExaminationTest, EntryPointOfJumpProgramsIsTheTargetWithTheShortJumpQuirks) {
    struct Case {
        const char* Start;
        uint32_t Length;
        uint32_t Entry;
    };
    // A near jump lands at its displacement plus 3, cut to 16 bits: FFFD + 3 gives 0, FFFF + 3
    // gives 2 and 07FD + 3 gives 0800h, or 2048. For EB 80 the sum is 128 + 3 = 131, where a
    // signed reading would point before the start of the file.
    const Case cases[] = {
        {"E9 FD FF", 600, 0},
        {"E9 FF FF", 600, 2},
        {"E9 FD 07", 2808, 2048},
        // A short jump gets +3 too, and its displacement is not signed.
        {"EB 80", 600, 131},
        {"EB 00", 600, 3},
    };
    for (const Case& test : cases) {
        machine.Reset();
        ProgramImage image = ProgramImage::Plain(HexBytes(test.Start), test.Length);
        // A value no case expects, so an examination that left EntryOffset alone would be noticed,
        // even where the right answer is 0.
        EntryOffset = 0xDEADBEEF;
        EXPECT_TRUE(Examine(image.Bytes()).empty()) << test.Start;
        EXPECT_EQ(EntryOffset, test.Entry) << test.Start;
        EXPECT_EQ(Entry(), ByteString(image.Bytes().begin() + test.Entry, image.Bytes().begin() + test.Entry + 256));
    }
}

TEST_F(FileExaminationTest, JumpTargetNeedsMoreThan256BytesBehindIt) {
    // The target is 1000 in a file of 1256 bytes, so exactly 256 bytes remain and the file is
    // refused. One byte more, 1257, is enough.
    ProgramImage exact = ProgramImage::ComWithNearJump(1000, 1256);
    EntryOffset = 7;
    EXPECT_EQ(Examine(exact.Bytes(), " /TALK"),
              std::vector<std::string>{"A file vagy nem tartalmaz általam ismert vírust, vagy a vége hiányzik."});
    machine.Reset();
    // Without /TALK the same refusal is silent, so silence proves nothing by itself. That is why
    // the accepted file below is examined with /TALK and its entry offset is checked too.
    EXPECT_TRUE(Examine(exact.Bytes()).empty());
    machine.Reset();
    EXPECT_TRUE(Examine(ProgramImage::ComWithNearJump(1000, 1257).Bytes(), " /TALK").empty());
    EXPECT_EQ(EntryOffset, 1000u);
}

TEST_F(FileExaminationTest, ExeEntryPointCountsTheHeaderAndCodeSegmentUnsigned) {
    // The entry is header paragraphs, code segment and instruction pointer added up: 2 * 16 + 0x10
    // * 16 + 0x100 = 0x220.
    ProgramImage image = ProgramImage::Exe(ExeSignature::MZ, 2, 0x0010, 0x0100, 2000);
    EXPECT_TRUE(Examine(image.Bytes()).empty());
    EXPECT_EQ(EntryOffset, 0x220u);
    EXPECT_EQ(Entry(), ByteString(image.Bytes().begin() + 0x220, image.Bytes().begin() + 0x320));

    machine.Reset();
    // Read as signed, segment 0xFFF0 would be -16 paragraphs and point before the header. Counted
    // unsigned, the entry is 0xFFF24, far beyond the 2000 bytes of the file, so the buffer holds
    // nothing but zeros.
    ProgramImage far = ProgramImage::Exe(ExeSignature::MZ, 2, 0xFFF0, 0x0004, 2000);
    EXPECT_TRUE(Examine(far.Bytes()).empty());
    EXPECT_EQ(EntryOffset, 0xFFF00u + 0x20 + 4);
    EXPECT_EQ(Entry(), ByteString(256, 0));
}

TEST_F(FileExaminationTest, EntryBufferStopsAtTheEndOfTheFileAndTheRestIsZero) {
    // The entry is at 0x20, right behind the header, with 100 bytes left in the file. The other
    // 156 bytes of the buffer must be zero and not remains of an earlier file.
    ProgramImage image = ProgramImage::Exe(ExeSignature::MZ, 2, 0, 0, 0x20 + 100);
    EXPECT_TRUE(Examine(image.Bytes()).empty());
    ByteString expected(image.Bytes().begin() + 0x20, image.Bytes().end());
    expected.resize(256, 0);
    EXPECT_EQ(Entry(), expected);
}

TEST_F(FileExaminationTest, ShortAndUnreadableFilesAreNotExamined) {
    // 32 bytes are too few and 33 are enough. The too-short note needs /TALK, while the read, open
    // and seek errors below are shown without any option.
    EXPECT_EQ(Examine(ByteString(32, 0xE9), " /TALK"), std::vector<std::string>{"  A file túl rövid."});
    machine.Reset();
    EXPECT_TRUE(Examine(ByteString(32, 0xE9)).empty());
    machine.Reset();
    EXPECT_TRUE(Examine(ByteString(33, 0x41), " /TALK").empty());
    machine.Reset();
    dos().FailNext(FakeOperation::ReadFile, DosError::GeneralFailure, 1);
    EXPECT_EQ(Examine(ByteString(100, 0x41)), std::vector<std::string>{"  A file nem olvasható."});
    machine.Reset();
    dos().FailNext(FakeOperation::OpenFile, DosError::AccessDenied, 1, "C:\\X.COM");
    EXPECT_EQ(Examine(ByteString(100, 0x41)), std::vector<std::string>{"  A file nem megnyitható."});
    machine.Reset();
    // Three seeks succeed and the fourth fails, so this reaches a later step than the open and
    // read faults above.
    dos().FailNext(FakeOperation::SeekFile, DosError::GeneralFailure, 1, "", /*letThrough=*/3);
    EXPECT_EQ(Examine(ProgramImage::ComWithNearJump(100, 600).Bytes()),
              std::vector<std::string>{"  Nem tudok a file-ban pozicionálni."});
}

TEST_F(FileExaminationTest, NotesOfArchivesOverlaysAndPackers) {
    struct Case {
        ByteString Bytes;
        const char* Options;
        std::vector<std::string> Lines;
    };
    // The marks that tell these files apart lie in or just behind the EXE header: the overlay
    // number at 0x1A, and the packers' letters at 0x1C or 0x1E. The rest of each image is the
    // same, so only the mark can cause the note.
    ProgramImage overlay = ProgramImage::Exe(ExeSignature::MZ, 2, 0, 0, 900);
    overlay.PutWord(0x1A, 1);
    ProgramImage pklite = ProgramImage::Exe(ExeSignature::MZ, 2, 0, 0, 900);
    pklite.Put(0x1E, {'P', 'K'});
    ProgramImage arjsfx = ProgramImage::Exe(ExeSignature::MZ, 2, 0, 0, 900);
    arjsfx.Put(0x1C, {'R', 'J', 'S', 'X'});
    ProgramImage lzexe = ProgramImage::Exe(ExeSignature::MZ, 2, 0, 0, 900);
    lzexe.Put(0x1C, {'L', 'Z'});
    ProgramImage quarnelti = ProgramImage::Exe(ExeSignature::ZM, 2, 0, 0, 900);
    // Archive notes need /ALL as well as /PAK: the same ZIP start with /PAK alone gives no line.
    // The overlay, LZEXE and ZM images come a second time without options, to show that their
    // notes depend on them too.
    const Case cases[] = {
        {ProgramImage::Plain({0x60, 0xEA}, 900).Bytes(), " /ALL/PAK", {" ** ARJ-tömörített file(?). Belül nem nézem meg!..."}},
        {ProgramImage::Plain({'P', 'K', 3, 4}, 900).Bytes(), " /ALL/PAK", {" ** ZIP-tömörített file(?). Belül nem nézem meg!..."}},
        {ProgramImage::Plain({'x', 'x', '-', 'l', 'h', '5'}, 900).Bytes(), " /ALL/PAK",
         {" ** LHA-tömörített file(?). Belül nem nézem meg!..."}},
        {ProgramImage::Plain({'P', 'K', 3, 4}, 900).Bytes(), " /PAK", {}},
        {overlay.Bytes(), " /TALK", {" Ez egy program Overlay állománya."}},
        {overlay.Bytes(), "", {}},
        {pklite.Bytes(), " /PAK", {" ** PkLite-tömörített file. Csak kívül nézem meg..."}},
        {arjsfx.Bytes(), " /PAK", {" ** ARJSFX-tömörített file. Csak kívül nézem meg..."}},
        {lzexe.Bytes(), " /PAK", {" ** LZEXE-tömörített file. Csak kívül nézem meg..."}},
        {lzexe.Bytes(), "", {}},
        {quarnelti.Bytes(), " /SPEC", {"Ez egy Quarnelti-EXE file! (nem vírus)"}},
        {quarnelti.Bytes(), "", {}},
    };
    for (const Case& test : cases) {
        machine.Reset();
        EXPECT_EQ(Examine(test.Bytes, test.Options), test.Lines) << test.Options;
    }
}

TEST_F(FileExaminationTest, ZmIsAnExeFileOnlyWithSpecAndPackedExeFilesAreStillExamined) {
    ProgramImage quarnelti = ProgramImage::Exe(ExeSignature::ZM, 2, 0, 0x40, 900);
    // The offset is set to 1 beforehand. Without /SPEC it stays 1, so no entry point was worked
    // out; with /SPEC it becomes 2 * 16 + 0x40 = 0x60.
    EntryOffset = 1;
    (void)Examine(quarnelti.Bytes());
    EXPECT_EQ(EntryOffset, 1u);
    machine.Reset();
    (void)Examine(quarnelti.Bytes(), " /SPEC");
    EXPECT_EQ(EntryOffset, 0x60u);

    machine.Reset();
    ProgramImage pklite = ProgramImage::Exe(ExeSignature::MZ, 2, 0, 0x40, 900);
    // The packer note does not end the examination: the entry offset is still computed, to the
    // same 0x60.
    pklite.Put(0x1E, {'P', 'K'});
    (void)Examine(pklite.Bytes(), " /PAK");
    EXPECT_EQ(EntryOffset, 0x60u);
}

TEST_F(FileExaminationTest, WithReportTheNameLineComesFirstEvenForATooShortFile) {
    dos().AddFile("C:\\Y.COM", ByteString(10, 0));
    (void)Examine(ByteString(10, 0), " /REPORT/TALK");
    // The report file is still open after Examine, so it is closed before its bytes are read back.
    ASSERT_FALSE(Run([] { CloseReportChannel(); }).ProgramEnded);
    std::vector<uint8_t> report = dos().FileBytes("C:\\TUBRAN.BAJ");
    std::string text(report.begin(), report.end());
    // The text is searched for and not compared whole, so whatever the report holds before the
    // name line does not matter. Cp puts the expected note into the program's code page first.
    EXPECT_NE(text.find("\r\n\r\nC:\\X.COM\r\n" + Cp("  A file túl rövid.") + "\r\n"), std::string::npos);
    EXPECT_TRUE(ScreenLines().empty());
}

}  // namespace
