// The recognisers and removers over synthetic infected programs: findings,
// byte-exact disinfection, stamps and attributes, and the files that must
// be left alone.

#include "console/Channels.h"
#include "scan/FileExamination.h"
#include "scan/RunState.h"
#include "scan/ScannedFile.h"
#include "scan/Walk.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/unit/CoreTest.h"
#include "viruses/RemovalFrame.h"

namespace {

// DOS file times hold seconds in steps of two, so an even 30 comes back without rounding when a
// test compares stamps.
const uint32_t kStamp = FakeStamp(1994, 3, 15, 10, 20, 30);
// Read-only makes a removal clear the attributes before it can write. The two other bits show that
// the whole byte is put back afterwards, not just the read-only bit.
const uint8_t kReadOnlyHidden = FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::Archive;

// The line log cuts trailing blanks; the report file keeps them.
std::string Trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// Add puts a program on the fake disk, Examine runs one examination over it, and the test then
// compares screen lines, bytes, attributes, stamp and ScanTotals. Loops over samples call
// machine.Reset() first, because their rounds use the same path again.
class RemovalTest : public CoreTest {
protected:
    // Examines `name` with the options; the screen lines it yields.
    std::vector<std::string> Examine(const std::string& name, const std::string& options) {
        // The options come first here and the name second, the reverse of Examine's own
        // parameters. Both are strings, so swapping them would still compile.
        FakeRunResult result = ExamineAsScanStage(options, name);
        // An examination must return to its caller whatever it finds, also when a write is
        // refused. Checked here, the rule holds for the tests that go through Examine.
        EXPECT_FALSE(result.ProgramEnded);
        // Only the report file may stay open.
        EXPECT_EQ(dos().OpenHandleCount(), options.find("REPORT") == std::string::npos ? 0 : 1);
        return ScreenLines();
    }
    // The files get kStamp, so a stamp changed by a write shows up as a difference from it.
    void Add(const std::string& name, const ByteString& bytes, uint8_t attributes = FileAttribute::Archive) {
        dos().AddFile(name, bytes, attributes, kStamp);
    }
};

TEST_F(RemovalTest, WithoutKillAnInfectedFileKeepsEveryByteAndStampAndIsCounted) {
    for (const InfectedSample& sample : EveryRemovableSample()) {
        machine.Reset();
        Add("C:\\X.COM", sample.InfectedSampleBytes, kReadOnlyHidden);
        // The finding text ends in a blank that separates it from a removal message. With no
        // message after it, the screen line has lost that blank, so the expected text must lose it
        // too.
        EXPECT_EQ(Examine("C:\\X.COM", ""), std::vector<std::string>{Trimmed(sample.InfectedSampleFinding)})
            << sample.InfectedSampleVirus;
        EXPECT_EQ(dos().FileBytes("C:\\X.COM"), sample.InfectedSampleBytes) << sample.InfectedSampleVirus;
        EXPECT_EQ(dos().Attributes("C:\\X.COM"), kReadOnlyHidden);
        EXPECT_EQ(dos().TimeStamp("C:\\X.COM"), kStamp);
        EXPECT_EQ(ScanTotals.Infected, 1);
        EXPECT_EQ(ScanTotals.Removed, 0);
    }
}

TEST_F(RemovalTest, KillGivesBackTheCleanProgramByteForByteWithItsStampAndAttributes) {
    for (const InfectedSample& sample : EveryRemovableSample()) {
        machine.Reset();
        Add("C:\\X.COM", sample.InfectedSampleBytes, kReadOnlyHidden);
        // Nothing is trimmed here, because the finding's last blank now stands inside the line. "
        // -- Jesus vírus! " and " == Jesus kiirtva..." join with two blanks between them.
        std::string line = std::string(sample.InfectedSampleFinding) + sample.InfectedSampleSuccess;
        EXPECT_EQ(Examine("C:\\X.COM", " /KILL"), std::vector<std::string>{line}) << sample.InfectedSampleVirus;
        // Comparing whole byte strings checks the length as well, so a cut one byte too early or
        // too late fails even if the restored start is right.
        EXPECT_EQ(dos().FileBytes("C:\\X.COM"), sample.InfectedSampleClean) << sample.InfectedSampleVirus;
        EXPECT_EQ(dos().Attributes("C:\\X.COM"), kReadOnlyHidden) << sample.InfectedSampleVirus;
        EXPECT_EQ(dos().TimeStamp("C:\\X.COM"), kStamp) << sample.InfectedSampleVirus;
        EXPECT_EQ(ScanTotals.Infected, 1);
        EXPECT_EQ(ScanTotals.Removed, 1);
    }
}

// The rebuilt EXE's size is the file's length less the virus's 1000 bytes,
// not the entry point: with more than 1000 bytes behind the entry point the
// two differ, and only the size fields (02h to 05h) differ from the clean
// program's.
TEST_F(RemovalTest, LegozzExeSizeFieldsComeFromTheFileLengthLess1000NotFromTheEntryPoint) {
    struct Case {
        uint32_t Appended;
        uint8_t SizeFields[4];  // bytes in the last page, page count
    };
    // The expected sizes are 10000 + Appended - 1000. For 1300 that is 10300 = 20 * 512 + 60, so
    // 3Ch bytes lie in page 21 (15h). Both fields are words stored low byte first: 272 is 110h and
    // becomes 10 01. Against the first row, 1512 changes only the page count and 1024 only the
    // last page.
    const Case cases[] = {
        {1000, {0x10, 0x01, 0x14, 0x00}},  // 10000 bytes: 272 in the last of 20 pages
        {1300, {0x3C, 0x00, 0x15, 0x00}},  // 10300 bytes: 60 in the last of 21 pages
        {1512, {0x10, 0x01, 0x15, 0x00}},  // 10512 bytes: 272 in the last of 21 pages
        {1024, {0x28, 0x01, 0x14, 0x00}},  // 10024 bytes: 296 in the last of 20 pages
    };
    // One clean program serves all the cases, so the number of appended bytes is the only thing
    // that varies between them.
    ByteString clean = CleanExeProgram(10000, 71);
    for (const Case& test : cases) {
        machine.Reset();
        InfectedSample sample = InfectWithLegozz(clean, 0x5A, test.Appended);
        // The expected fields rest on this length. If the sample were built with another one, the
        // comparisons below would say nothing about the remover.
        ASSERT_EQ(sample.InfectedSampleBytes.size(), 10000u + test.Appended);
        Add("C:\\X.EXE", sample.InfectedSampleBytes);
        EXPECT_EQ(Examine("C:\\X.EXE", " /KILL"), std::vector<std::string>{" -- LEGOzz vírus!  == LEGOzz kiirtva..."})
            << test.Appended;
        ByteString rebuilt = dos().FileBytes("C:\\X.EXE");
        // The cut falls where the appended bytes begin, so the file is 10000 bytes long even where
        // its header now says 10300. This must be an ASSERT, as the next check takes bytes 2 to 5
        // and a shorter file would be read past its end.
        ASSERT_EQ(rebuilt.size(), 10000u) << test.Appended;
        EXPECT_EQ(ByteString(rebuilt.begin() + 2, rebuilt.begin() + 6), ByteString(test.SizeFields, test.SizeFields + 4))
            << test.Appended;
        // Putting the expected fields into a copy of the clean program leaves those four bytes as
        // the only permitted difference. The rest of the header and the body must match exactly.
        ByteString expected = clean;
        std::copy(test.SizeFields, test.SizeFields + 4, expected.begin() + 2);
        EXPECT_EQ(rebuilt, expected) << test.Appended;
    }
}

TEST_F(RemovalTest, ReportHoldsEachFindingAsALineOfItsOwnWithItsBlanks) {
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    Add("C:\\X.COM", jesus.InfectedSampleBytes);
    (void)Examine("C:\\X.COM", " /REPORT");
    // Examine leaves the report open, so it is closed before its bytes are read. Run shows whether
    // closing would end the program.
    ASSERT_FALSE(Run([] { CloseReportChannel(); }).ProgramEnded);
    ByteString report = dos().FileBytes("C:\\TUBRAN.BAJ");
    std::string text(report.begin(), report.end());
    // The file's name takes a line of its own and the finding follows on the next, its last blank
    // kept. Cp turns the accented text into the code page bytes that the report holds.
    std::string finding = "\r\nC:\\X.COM\r\n" + Cp(" -- Jesus vírus! ") + "\r\n";
    // Only the end of the report is compared, whatever was written ahead of it. If the report were
    // shorter than the finding, the unsigned start would wrap and substr would throw, which fails
    // the test as well.
    EXPECT_EQ(text.substr(text.size() - finding.size()), finding);

    // A new machine removes the first report and the first copy of the program, so the text
    // checked below comes from the /KILL examination alone.
    machine.Reset();
    Add("C:\\X.COM", jesus.InfectedSampleBytes);
    (void)Examine("C:\\X.COM", " /REPORT/KILL");
    ASSERT_FALSE(Run([] { CloseReportChannel(); }).ProgramEnded);
    report = dos().FileBytes("C:\\TUBRAN.BAJ");
    text = std::string(report.begin(), report.end());
    // The finding and the removal message share one line in the report, as they do on the screen
    // without /REPORT.
    std::string expected = "C:\\X.COM\r\n" + Cp(" -- Jesus vírus!  == Jesus kiirtva...") + "\r\n";
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
    // With a report open the lines go to the file and none of them is repeated on the screen.
    EXPECT_TRUE(ScreenLines().empty());
}

// The restored start goes to the file in one request (here Jesus's three
// bytes), then the cut, a write of no bytes.
TEST_F(RemovalTest, StampIsSetOnAFreshHandleAndAttributesOnlyAfterItsClose) {
    InfectedSample sample = InfectWithJesus(CleanComProgram(1000));
    Add("C:\\X.COM", sample.InfectedSampleBytes, kReadOnlyHidden);
    (void)Examine("C:\\X.COM", " /KILL");
    std::vector<std::string> calls;
    for (const std::string& call : dos().CallLog()) {
        // A log entry starts with the operation's name, ended by a blank. A WriteFile entry also
        // keeps its last word, the byte count, which tells the restored bytes from the cut. Reads
        // and seeks are dropped, so the order below doesn't depend on them.
        std::string operation = call.substr(0, call.find(' '));
        if (operation == "WriteFile")
            calls.push_back(operation + call.substr(call.rfind(' ')));
        else if (call.find("Attributes") != std::string::npos || call.find("TimeStamp") != std::string::npos ||
                 operation == "OpenFile" || operation == "CloseFile")
            calls.push_back(operation);
    }
    // The scan's own handle is closed first. The attributes are then read and cleared, the file is
    // reopened, and its stamp is read before the first write can change it. The stamp goes back
    // through a handle that has written nothing. The attributes come last, because a file that is
    // read-only again could not be opened for writing. The final open and close serve the rest of
    // the examination.
    std::vector<std::string> expected = {
        "OpenFile",  "CloseFile", "GetAttributes", "SetAttributes", "OpenFile",      "GetTimeStamp",
        "WriteFile 3", "WriteFile 0", "CloseFile", "OpenFile",      "SetTimeStamp", "CloseFile",
        "SetAttributes", "OpenFile", "CloseFile",
    };
    EXPECT_EQ(calls, expected);
}

TEST_F(RemovalTest, AFileWhoseAttributesCannotBeChangedIsNotWrittenNorCounted) {
    InfectedSample sample = InfectWithJesus(CleanComProgram(1000));
    Add("C:\\X.COM", sample.InfectedSampleBytes, kReadOnlyHidden);
    // The one refused call is the first SetAttributes, the one that would clear read-only. The
    // removal stops there, before it reopens or writes the file.
    dos().FailNext(FakeOperation::SetAttributes, DosError::AccessDenied, 1);
    EXPECT_EQ(Examine("C:\\X.COM", " /KILL"),
              std::vector<std::string>{" -- Jesus vírus!  Nem tudom írni a file-t!!!"});
    EXPECT_EQ(dos().FileBytes("C:\\X.COM"), sample.InfectedSampleBytes);
    EXPECT_EQ(dos().Attributes("C:\\X.COM"), kReadOnlyHidden);
    EXPECT_EQ(ScanTotals.Removed, 0);
}

TEST_F(RemovalTest, AReopenThatFailsIsAWriteFailureAndTheAttributesComeBack) {
    InfectedSample sample = InfectWithComCom(CleanComProgram(1000));
    Add("C:\\X.COM", sample.InfectedSampleBytes, kReadOnlyHidden);
    // The last argument lets the scan's own open pass, and the next two are refused. The first of
    // these is the reopen for writing, so the failure comes after the scan has found the virus.
    dos().FailNext(FakeOperation::OpenFile, DosError::AccessDenied, 2, "", /*letThrough=*/1);
    EXPECT_EQ(Examine("C:\\X.COM", " /KILL"),
              std::vector<std::string>{" -- COMcom vírus!  Nem tudom írni a file-t!!!"});
    EXPECT_EQ(dos().FileBytes("C:\\X.COM"), sample.InfectedSampleBytes);
    // The attributes are cleared ahead of the reopen, so this also checks that the failing path
    // puts them back.
    EXPECT_EQ(dos().Attributes("C:\\X.COM"), kReadOnlyHidden);
    EXPECT_EQ(dos().TimeStamp("C:\\X.COM"), kStamp);
    EXPECT_EQ(ScanTotals.Removed, 0);
}

TEST_F(RemovalTest, AWriteThatFailsIsReportedAndNotCounted) {
    InfectedSample sample = InfectWithAntiWin(CleanComProgram(1000));
    Add("C:\\X.COM", sample.InfectedSampleBytes);
    // The file has already been reopened when this write is refused, a later point of failure than
    // in the two tests above. It gives the same message.
    dos().FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1);
    EXPECT_EQ(Examine("C:\\X.COM", " /KILL"),
              std::vector<std::string>{" -- AntiWin vírus!  Nem tudom írni a file-t!!!"});
    EXPECT_EQ(ScanTotals.Removed, 0);
    EXPECT_EQ(dos().TimeStamp("C:\\X.COM"), kStamp);
}

TEST_F(RemovalTest, PositionsOutsideTheFileLeaveItExactlyAsItWas) {
    struct Case {
        const char* What;
        ByteString Bytes;
        const char* Finding;
    };
    // PifPaf in a COM file one byte too long: neither case applies.
    ByteString pifPafLonger = InfectWithPifPaf(CleanComProgram(2048)).InfectedSampleBytes;
    // The pattern at the entry point is untouched, so the virus is still found. Only the length no
    // longer fits.
    pifPafLonger.push_back(0x90);
    // PifPaf in an EXE file whose stored words would lie past the end.
    ByteString pifPafShortExe = InfectWithPifPaf(CleanExeProgram(10000)).InfectedSampleBytes;
    pifPafShortExe.resize(10000 + 740);
    // AntiWin in a file of 740 bytes: the guard fails, so no cut either.
    ByteString antiWinSmall = InfectWithAntiWin(CleanComProgram(300)).InfectedSampleBytes;
    antiWinSmall.resize(740);
    // Jesus with its entry point so near the start that the stored bytes
    // and the cut would lie before the file's first byte.
    ProgramImage jesusNearStart = ProgramImage::ComWithNearJump(40, 1000);
    // These eight bytes, 15h past the entry point, are enough for the Jesus finding. The rest of
    // the image holds no virus.
    jesusNearStart.PutAtEntry(0x15, HexBytes("81 FA FF 9F 75 03 EB 1B"));
    // LEGOzz in an EXE shorter than the virus: no size can be rebuilt.
    ProgramImage tinyExe = ProgramImage::Exe(ExeSignature::MZ, 2, 0, 0x10, 900);
    tinyExe.PutAtEntry(0x2B, HexBytes("03 C1 8E D0 E8 00 00 5D 83 ED"));
    // Finding a virus and removing it are separate decisions: the expected text is the finding
    // alone, and the file counts as infected but not as removed.
    const Case cases[] = {
        {"PifPaf COM +1", pifPafLonger, " -- PifPaf vírus! "},
        {"PifPaf EXE short", pifPafShortExe, " -- PifPaf vírus! "},
        {"AntiWin 740", antiWinSmall, " -- AntiWin vírus! "},
        {"Jesus near start", jesusNearStart.Bytes(), " -- Jesus vírus! "},
        {"LEGOzz tiny EXE", tinyExe.Bytes(), " -- LEGOzz vírus! "},
    };
    for (const Case& test : cases) {
        machine.Reset();
        // The EXE images get a .COM name too and still yield their findings.
        Add("C:\\X.COM", test.Bytes, kReadOnlyHidden);
        // Positions that fail the check add no text at all. The could-not-write message belongs to
        // refused file calls, so it must not appear here.
        EXPECT_EQ(Examine("C:\\X.COM", " /KILL"), std::vector<std::string>{Trimmed(test.Finding)}) << test.What;
        EXPECT_EQ(dos().FileBytes("C:\\X.COM"), test.Bytes) << test.What;
        EXPECT_EQ(dos().Attributes("C:\\X.COM"), kReadOnlyHidden) << test.What;
        EXPECT_EQ(dos().TimeStamp("C:\\X.COM"), kStamp) << test.What;
        EXPECT_EQ(ScanTotals.Infected, 1) << test.What;
        EXPECT_EQ(ScanTotals.Removed, 0) << test.What;
    }
}

TEST_F(RemovalTest, ASecondPatternAfterARemovalFindsItsPositionsGoneAndChangesNothing) {
    // COMcom runs before Jesus: once COMcom is removed the file stands at
    // position 0 and Jesus's positions fall before the start.
    InfectedSample sample = InfectWithComCom(CleanComProgram(1000));
    ByteString both = sample.InfectedSampleBytes;
    // The clean program takes 1000 bytes and the entry point lies 266 bytes into what follows, at
    // 1266. The Jesus pattern therefore goes to 1266 + 21 = 1287 and covers bytes 1287 to 1294.
    uint32_t entry = 1000 + 266;
    ByteString jesus = HexBytes("81 FA FF 9F 75 03 EB 1B");
    std::copy(jesus.begin(), jesus.end(), both.begin() + entry + 0x15);
    Add("C:\\X.COM", both);
    // The extra parentheses keep the preprocessor from splitting the list at its comma into two
    // macro arguments.
    EXPECT_EQ(Examine("C:\\X.COM", " /KILL"),
              (std::vector<std::string>{" -- COMcom vírus!  == COMcom kiirtva...", " -- Jesus vírus!"}));
    EXPECT_EQ(dos().FileBytes("C:\\X.COM"), sample.InfectedSampleClean);
    // Infected counts findings, not files: this single file raises it by two.
    EXPECT_EQ(ScanTotals.Infected, 2);
    EXPECT_EQ(ScanTotals.Removed, 1);
}

TEST_F(RemovalTest, CoincidenceSwitchesRemovalOffForTheRestOfTheRun) {
    InfectedSample coincidence = InfectWithCoincidence(CleanComProgram(1000));
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    dos().AddDirectory("C:\\GAMES");
    Add("C:\\GAMES\\A.COM", coincidence.InfectedSampleBytes);
    Add("C:\\GAMES\\B.COM", jesus.InfectedSampleBytes);
    // The switch is state of the run that carries over from one file to the next, so a whole walk
    // is needed here. A.COM must be examined before B.COM for its finding to matter to B.COM.
    FakeRunResult result = RunWithTail(" C:\\GAMES /KILL");
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_TRUE(ScreenShows("C:\\GAMES\\A.COM -- Coincidence vírus!"));
    EXPECT_TRUE(ScreenShows("C:\\GAMES\\B.COM -- Jesus vírus!"));
    EXPECT_EQ(dos().FileBytes("C:\\GAMES\\A.COM"), coincidence.InfectedSampleBytes);
    // Jesus is removed under /KILL in the tests above, so these unchanged bytes come from the
    // switch and not from a virus that has no remover.
    EXPECT_EQ(dos().FileBytes("C:\\GAMES\\B.COM"), jesus.InfectedSampleBytes);
    EXPECT_EQ(ScreenLines().back(), "Gyanús: 0, Vírusos: 2, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file");
}

TEST_F(RemovalTest, DamagedWinComIsRepairedAndThenExaminedAtItsNewEntryPoint) {
    InfectedSample sample = DamageWinCom(ProgramImage::Plain({0x90}, 2000).Bytes());
    Add("C:\\WINDOWS\\WIN.COM", sample.InfectedSampleBytes, kReadOnlyHidden);
    // Without /KILL the damage line ends in the could-not-write text, the same line that a failed
    // repair gives. The file is left as it was.
    EXPECT_EQ(Examine("C:\\WINDOWS\\WIN.COM", ""),
              std::vector<std::string>{" -- Az AntiWin véglegesen tönkretette a WIN.COM-ot!  Nem tudom írni a file-t!!!"});
    EXPECT_EQ(dos().FileBytes("C:\\WINDOWS\\WIN.COM"), sample.InfectedSampleBytes);
    EXPECT_EQ(ScanTotals.Infected, 1);

    // EntryOffset is shared state that outlives an examination. Clearing it makes the value
    // checked at the end come from the repairing one.
    EntryOffset = 0;
    EXPECT_EQ(Examine("C:\\WINDOWS\\WIN.COM", " /KILL"),
              (std::vector<std::string>{" -- Az AntiWin véglegesen tönkretette a WIN.COM-ot!",
                                        " == A WIN.COM-ot megpróbáltam kijavítani...(?) (Csak 3.1-hez jó!)"}));
    EXPECT_EQ(dos().FileBytes("C:\\WINDOWS\\WIN.COM"), sample.InfectedSampleClean);
    EXPECT_EQ(dos().Attributes("C:\\WINDOWS\\WIN.COM"), kReadOnlyHidden);
    EXPECT_EQ(dos().TimeStamp("C:\\WINDOWS\\WIN.COM"), kStamp);
    EXPECT_EQ(ScanTotals.Removed, 1);
    // The repair has to leave the repaired program's entry point here, because the recognisers
    // that run next look for their patterns relative to it.
    EXPECT_EQ(EntryOffset, 0x46u);
}

TEST_F(RemovalTest, WinComCheckTakesAnyNameHoldingWinComAndOnlyAFarJump) {
    // EAh is a far jump, followed by offset and segment, low byte first: here F000:0000. The name
    // holds WIN.COM, so the check looks at the file, but a far jump to this target is not the
    // damage.
    ProgramImage otherFarJump = ProgramImage::Plain({0xEA, 0x00, 0x00, 0x00, 0xF0}, 2000);
    Add("C:\\MYWIN.COM", otherFarJump.Bytes());
    // One empty line is expected, not an empty list: the check leaves a line behind even when it
    // reports nothing.
    EXPECT_EQ(Examine("C:\\MYWIN.COM", " /KILL"), std::vector<std::string>{""});
    EXPECT_EQ(dos().FileBytes("C:\\MYWIN.COM"), otherFarJump.Bytes());
    EXPECT_EQ(ScanTotals.Infected, 0);

    InfectedSample damaged = DamageWinCom(ProgramImage::Plain({0x90}, 2000).Bytes());
    // WINX.COM does not contain WIN.COM, so even really damaged bytes go unreported and no line
    // appears.
    Add("C:\\WINX.COM", damaged.InfectedSampleBytes);
    EXPECT_TRUE(Examine("C:\\WINX.COM", " /KILL").empty());
    EXPECT_EQ(ScanTotals.Infected, 0);
}

TEST_F(RemovalTest, WinComRepairThatCannotMakeTheFileWritableIsAFailure) {
    InfectedSample sample = DamageWinCom(ProgramImage::Plain({0x90}, 2000).Bytes());
    Add("C:\\WIN.COM", sample.InfectedSampleBytes, kReadOnlyHidden);
    // Reading the attributes is the first step in making the file writable. When it fails, nothing
    // has been changed yet and nothing needs to be put back.
    dos().FailNext(FakeOperation::GetAttributes, DosError::AccessDenied, 1);
    EXPECT_EQ(Examine("C:\\WIN.COM", " /KILL"),
              std::vector<std::string>{" -- Az AntiWin véglegesen tönkretette a WIN.COM-ot!  Nem tudom írni a file-t!!!"});
    EXPECT_EQ(dos().FileBytes("C:\\WIN.COM"), sample.InfectedSampleBytes);
    EXPECT_EQ(dos().Attributes("C:\\WIN.COM"), kReadOnlyHidden);
    EXPECT_EQ(dos().TimeStamp("C:\\WIN.COM"), kStamp);
    EXPECT_EQ(ScanTotals.Removed, 0);
}

TEST_F(RemovalTest, SecondRunOverADisinfectedTreeFindsNothing) {
    dos().AddDirectory("C:\\GAMES");
    int index = 0;
    // The COM samples are stored under .EXE names as well, and the totals below still demand that
    // all eight are removed.
    for (const InfectedSample& sample : EveryRemovableSample())
        Add("C:\\GAMES\\P" + std::to_string(index++) + ".EXE", sample.InfectedSampleBytes);
    FakeRunResult first = RunWithTail(" C:\\GAMES /KILL");
    EXPECT_EQ(first.ExitCode, 0);
    EXPECT_EQ(ScreenLines().back(), "Gyanús: 0, Vírusos: 8, Kiirtva: 8, Ezen a lemezen: 8, Összesen: 8 file");
    // Only the screen is cleared. Resetting the machine would also take away the disinfected files
    // that the second run must examine.
    machine.Screen().Reset();
    FakeRunResult second = RunWithTail(" C:\\GAMES /KILL");
    EXPECT_EQ(second.ExitCode, 0);
    // The file count is 8 again and not 16, so a run starts its totals from zero.
    EXPECT_EQ(ScreenLines().back(), "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 8, Összesen: 8 file");
}

}  // namespace
