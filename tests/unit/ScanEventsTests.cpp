// What the engine tells the platform: one event per infected file with the
// virus's name and what became of the file, suspicious places, sample
// copies, notes, resident viruses and bait tests.

#include "platform/ScanEvents.h"

#include "console/Channels.h"
#include "integrity/BaitTests.h"
#include "integrity/MemoryScan.h"
#include "scan/RunState.h"
#include "scan/Walk.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/unit/CoreTest.h"

namespace {

// One reported event, copied into strings and values of its own, so a test can look at it after
// the run that reported it is over. Which fields carry meaning depends on SeenKind, so the tests
// compare just those that belong to the kind they expect.
struct SeenEvent {
    ScanEventType SeenKind;
    std::string SeenFile;
    std::string SeenText;  // UTF-8
    InfectionAction SeenAction;
    bool SeenStampsKept;
    BaitOutcome SeenBait;
    int32_t SeenNumber;
    uint16_t SeenPosition;
    ReadingGap SeenGap;
    WalkSkip SeenSkip;
};

// KeepEvent is handed over as a plain function address with no object to go with it, so the list
// it fills has to live at namespace scope. It outlasts each run and each test, and machine.Reset()
// is paired with a clear() wherever a test starts over.
std::vector<SeenEvent> SeenEvents;

// The event's text is turned from code page 437 into UTF-8, so that accented Hungarian letters
// compare equal to the literals in the tests. The file name is taken over without that conversion.
void KeepEvent(const ScanEvent& event) {
    SeenEvents.push_back(SeenEvent{event.ScanEventKind, FakeString(event.ScanEventFile),
                                   Cp437ToUtf8(FakeString(event.ScanEventText)), event.ScanEventAction,
                                   event.ScanEventStampsKept, event.ScanEventBait, event.ScanEventNumber,
                                   event.ScanEventPosition, event.ScanEventGap, event.ScanEventSkip});
}

class ScanEventsTest : public CoreTest {
protected:
    // The list is emptied before the listener is set, because events of an earlier test may still
    // be in it.
    ScanEventsTest() {
        SeenEvents.clear();
        ListenToScanEvents(&KeepEvent);
    }
    // Taking the listener away keeps later tests in the same program from adding to SeenEvents.
    ~ScanEventsTest() override { ListenToScanEvents(nullptr); }
};

// Crosses each removable sample with each way a removal can go. The event has to report the final
// outcome once, even where several writes were tried and undone on the way.
TEST_F(ScanEventsTest, EveryInfectedFileIsToldOnceWithItsVirusAndWhatBecameOfIt) {
    const uint32_t stamp = FakeStamp(1994, 3, 15, 10, 20, 30);
    struct Case {
        const char* What;
        const char* Options;
        std::function<void(FakeDos&)> Fault;
        InfectionAction Action;
        bool StampsKept;
    };
    // Without /KILL the action is NotAsked. With it, a refused attribute change or write leads to
    // NotWritten, while a refused date still counts as Removed and is told through StampsKept
    // alone. A cut that has no effect also gives NotWritten as long as the old start can be put
    // back.
    const Case cases[] = {
        {"report only", "", [](FakeDos&) {}, InfectionAction::NotAsked, true},
        {"removed", " /KILL", [](FakeDos&) {}, InfectionAction::Removed, true},
        {"attributes refused", " /KILL",
         [](FakeDos& dos) { dos.FailNext(FakeOperation::SetAttributes, DosError::AccessDenied); },
         InfectionAction::NotWritten, true},
        {"write refused", " /KILL",
         [](FakeDos& dos) { dos.FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, "C:\\X.COM"); },
         InfectionAction::NotWritten, true},
        {"date refused", " /KILL",
         [](FakeDos& dos) { dos.FailNext(FakeOperation::SetTimeStamp, DosError::AccessDenied); },
         InfectionAction::Removed, false},
        {"cut left undone", " /KILL", [](FakeDos& dos) { dos.IgnoreNextCuts(1, "C:\\X.COM"); },
         InfectionAction::NotWritten, true},
        // The writes: the restored start, the cut, the start written back.
        {"cut left undone, start not written back", " /KILL",
         [](FakeDos& dos) {
             dos.IgnoreNextCuts(1, "C:\\X.COM");
             // The last argument is the number of matching writes let through first. With 2, the
             // restored start and the cut pass, and the third write, which would put the infected
             // start back, is refused. The file is left with a new start and its old tail, which
             // is why HalfDone is expected and not NotWritten.
             dos.FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, "C:\\X.COM", 2);
         },
         InfectionAction::HalfDone, true},
    };
    for (const InfectedSample& sample : EveryRemovableSample()) {
        for (const Case& test : cases) {
            machine.Reset();
            SeenEvents.clear();
            // The file is placed before the fault is armed, and both come after Reset, so each
            // combination starts with a fresh infected file and exactly one fault of its own.
            dos().AddFile("C:\\X.COM", sample.InfectedSampleBytes, FileAttribute::Archive, stamp);
            test.Fault(dos());
            ASSERT_FALSE(ExamineAsScanStage(test.Options, "C:\\X.COM").ProgramEnded);
            std::string what = std::string(sample.InfectedSampleVirus) + ", " + test.What;
            // An assertion that stops the test, since the next line takes element 0 and would read
            // past the end of an empty list.
            ASSERT_EQ(SeenEvents.size(), 1u) << what;
            const SeenEvent& seen = SeenEvents[0];
            EXPECT_EQ(seen.SeenKind, ScanEventType::Infection) << what;
            EXPECT_EQ(seen.SeenFile, "C:\\X.COM") << what;
            // The name is the one in the finding text.
            EXPECT_NE(std::string(sample.InfectedSampleFinding).find(" -- " + seen.SeenText + " vírus! "),
                      std::string::npos)
                << what << ": " << seen.SeenText;
            EXPECT_EQ(seen.SeenAction, test.Action) << what;
            EXPECT_EQ(seen.SeenStampsKept, test.StampsKept) << what;
        }
    }
}

TEST_F(ScanEventsTest, CoincidenceAndTheDamagedWinComAreToldAsFound) {
    dos().AddFile("C:\\X.COM", InfectWithCoincidence(CleanComProgram(1000)).InfectedSampleBytes);
    ASSERT_FALSE(ExamineAsScanStage(" /KILL", "C:\\X.COM").ProgramEnded);
    ASSERT_EQ(SeenEvents.size(), 1u);
    EXPECT_EQ(SeenEvents[0].SeenText, "Coincidence");
    // /KILL was given, yet this finding reports NotAsked: the option alone does not mean that a
    // removal is reported for each virus found. The damaged WIN.COM below, run with the same
    // option, does end as Removed.
    EXPECT_EQ(SeenEvents[0].SeenAction, InfectionAction::NotAsked);

    machine.Reset();
    SeenEvents.clear();
    InfectedSample damaged = DamageWinCom(ProgramImage::Plain({0x90}, 2000).Bytes());
    dos().AddFile("C:\\WIN.COM", damaged.InfectedSampleBytes);
    ASSERT_FALSE(ExamineAsScanStage(" /KILL", "C:\\WIN.COM").ProgramEnded);
    ASSERT_EQ(SeenEvents.size(), 1u);
    EXPECT_EQ(SeenEvents[0].SeenText, "AntiWin (WIN.COM)");
    EXPECT_EQ(SeenEvents[0].SeenAction, InfectionAction::Removed);
}

TEST_F(ScanEventsTest, SuspiciousPlacesSampleCopiesAndNotesAreToldInTheirOrder) {
    ProgramImage image = ProgramImage::ComWithNearJump(100, 900);
    // E8 with a displacement of zero calls the instruction right after it, and 5B pops the pushed
    // address into BX. Code uses this to learn where it was loaded, and it is the pattern /FIND
    // reports.
    image.PutAtEntry(4, HexBytes("E8 00 00 5B"));
    dos().AddFile("C:\\GAMES\\PLAY.COM", image.Bytes());
    // A hundred bytes that are zero except for the leading "PK", under a .COM name: the note about
    // a ZIP file is drawn from the content, not from the extension.
    ByteString zip(100, 0);
    zip[0] = 'P';
    zip[1] = 'K';
    dos().AddFile("C:\\GAMES\\PACK.COM", zip);
    ASSERT_FALSE(ExamineAsScanStage(" /FIND/MAIL", "C:\\GAMES\\PLAY.COM").ProgramEnded);
    ASSERT_EQ(SeenEvents.size(), 2u);
    EXPECT_EQ(SeenEvents[0].SeenKind, ScanEventType::Suspicious);
    EXPECT_EQ(SeenEvents[0].SeenFile, "C:\\GAMES\\PLAY.COM");
    // The index agrees with file length less entry offset less 512: 900 - 100 - 512 = 288.
    EXPECT_EQ(SeenEvents[0].SeenNumber, 288);
    // The position counts from the program's entry and not from the start of the file, where the
    // same bytes lie at offset 104.
    EXPECT_EQ(SeenEvents[0].SeenPosition, 4);
    EXPECT_EQ(SeenEvents[1].SeenKind, ScanEventType::SampleCopy);
    // For a sample copy the text carries the path of the copy, which is the original path with its
    // last character replaced by '!'.
    EXPECT_EQ(SeenEvents[1].SeenText, "C:\\GAMES\\PLAY.CO!");

    // Only the list is cleared here. The machine is not reset, so PACK.COM, added at the start, is
    // still there for the second run.
    SeenEvents.clear();
    ASSERT_FALSE(ExamineAsScanStage(" /ALL/PAK", "C:\\GAMES\\PACK.COM").ProgramEnded);
    ASSERT_EQ(SeenEvents.size(), 1u);
    EXPECT_EQ(SeenEvents[0].SeenKind, ScanEventType::Note);
    EXPECT_EQ(SeenEvents[0].SeenFile, "C:\\GAMES\\PACK.COM");
    EXPECT_EQ(SeenEvents[0].SeenText, " ** ZIP-tömörített file(?). Belül nem nézem meg!...");
}

// Told where the walk says it: after what was read of the directory.
TEST_F(ScanEventsTest, ADirectoryReadInPartIsToldWithItsNameAndWhy) {
    // The directory holds an infected file so that there is an event from its contents to compare
    // with: Infection has to come first and Incomplete second.
    dos().AddFile("C:\\GAMES.ZIP\\X.COM", InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes);
    dos().SetReadingGap("C:\\GAMES.ZIP", ReadingGap::MemberTooLarge);
    ASSERT_FALSE(RunScanStage("", [] {
                     // WalkDirectory starts from these two globals. The root is given as "C:"
                     // without a backslash, and the depth has to be 0 for the level count to begin
                     // at the starting directory.
                     CurrentPath.Assign(FakeText("C:"));
                     DirectoryDepth = 0;
                     WalkDirectory();
                 }).ProgramEnded);
    ASSERT_EQ(SeenEvents.size(), 2u);
    EXPECT_EQ(SeenEvents[0].SeenKind, ScanEventType::Infection);
    EXPECT_EQ(SeenEvents[1].SeenKind, ScanEventType::Incomplete);
    EXPECT_EQ(SeenEvents[1].SeenFile, "C:\\GAMES.ZIP");
    EXPECT_EQ(SeenEvents[1].SeenGap, ReadingGap::MemberTooLarge);
}

// A walk goes sixteen levels deep, the starting one among them, and holds
// paths of 80 characters: each subdirectory it leaves alone is told once,
// with its whole path, however long.
TEST_F(ScanEventsTest, ASubdirectoryTheWalkDoesNotEnterIsToldWithItsWholePathAndWhy) {
    struct Case {
        const char* What;
        std::string Step;  // each level's directory name; a digit is added to a short one
        int Levels;
        std::string ToldPath;
        WalkSkip ToldSkip;
    };
    // The root and D1 to D15 make sixteen levels, so D16 is the first one left alone. For the
    // length, "C:" and six steps of 13 characters make 80, which still fits, and the seventh makes
    // 93. Each chain has one directory more than the one told, and it must cause no event because
    // its parent was never entered.
    const Case cases[] = {
        {"the depth limit", "D", 17, "C:\\D1\\D2\\D3\\D4\\D5\\D6\\D7\\D8\\D9\\D10\\D11\\D12\\D13\\D14\\D15\\D16",
         WalkSkip::DepthLimit},
        {"the path's length", "ABCDEFGH.IJK", 8,
         "C:\\ABCDEFGH.IJK\\ABCDEFGH.IJK\\ABCDEFGH.IJK\\ABCDEFGH.IJK\\ABCDEFGH.IJK\\ABCDEFGH.IJK\\ABCDEFGH.IJK",
         WalkSkip::PathLength},
    };
    for (const Case& test : cases) {
        machine.Reset();
        SeenEvents.clear();
        std::string path = "C:";
        for (int level = 0; level < test.Levels; ++level) {
            // Numbering keeps the short names distinct in the expected path. The twelve-character
            // name is already a full 8.3 name, so it is used as it stands.
            path += "\\" + test.Step + (test.Step.size() < 8 ? std::to_string(level + 1) : "");
            dos().AddDirectory(path);
        }
        ASSERT_FALSE(RunScanStage("", [] {
                         CurrentPath.Assign(FakeText("C:"));
                         DirectoryDepth = 0;
                         WalkDirectory();
                     }).ProgramEnded)
            << test.What;
        ASSERT_EQ(SeenEvents.size(), 1u) << test.What;
        EXPECT_EQ(SeenEvents[0].SeenKind, ScanEventType::NotEntered) << test.What;
        EXPECT_EQ(SeenEvents[0].SeenFile, test.ToldPath) << test.What;
        EXPECT_EQ(SeenEvents[0].SeenSkip, test.ToldSkip) << test.What;
    }
}

TEST_F(ScanEventsTest, EachBaitTestIsToldWithItsOutcome) {
    ASSERT_FALSE(Run([] {
                     (void)BaitTestExe();
                     (void)BaitTestCom();
                 }).ProgramEnded);
    ASSERT_EQ(SeenEvents.size(), 2u);
    EXPECT_EQ(SeenEvents[0].SeenKind, ScanEventType::BaitResult);
    EXPECT_EQ(SeenEvents[0].SeenText, "tst!fil.exe");
    EXPECT_EQ(SeenEvents[0].SeenBait, BaitOutcome::Clean);
    EXPECT_EQ(SeenEvents[1].SeenText, "user@example.com");

    machine.Reset();
    SeenEvents.clear();
    // With 100 bytes free the bait cannot be tried out, and the outcome has to be NotTested, so
    // that a test that did not take place is not mistaken for Clean.
    dos().SetFreeSpace('C', 100);
    ASSERT_FALSE(Run([] { (void)BaitTestExe(); }).ProgramEnded);
    ASSERT_EQ(SeenEvents.size(), 1u);
    EXPECT_EQ(SeenEvents[0].SeenBait, BaitOutcome::NotTested);
}

TEST_F(ScanEventsTest, AResidentVirusIsToldByItsName) {
    machine.Memory().Load(0x12345, HexBytes("81 FA FF 9F 75 03 EB 1B 90 07 2E 8C"));
    ASSERT_FALSE(Run([] {
                     ResetChannels();
                     // Read as a segment, 9800h is linear address 98000h, which puts the pattern
                     // loaded at 12345h below the top of memory.
                     MemoryTop = 0x9800;
                     ScanMemory(MemoryFindings);
                 }).ProgramEnded);
    ASSERT_EQ(SeenEvents.size(), 1u);
    EXPECT_EQ(SeenEvents[0].SeenKind, ScanEventType::MemoryInfection);
    EXPECT_EQ(SeenEvents[0].SeenText, "Jesus");
    // A virus found in memory belongs to no file, so the file name stays empty.
    EXPECT_EQ(SeenEvents[0].SeenFile, "");
}

}  // namespace
