// A removal over a live system: the file written is the file examined, a
// failed write or cut leaves the file exactly as it was, nothing ends the
// program half-way through a removal, and a date or attribute that cannot
// be put back is said.

#include <functional>

#include "app/Run.h"
#include "console/Channels.h"
#include "console/CriticalErrorPrompt.h"
#include "scan/FileExamination.h"
#include "scan/RunState.h"
#include "scan/Walk.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/unit/CoreTest.h"

namespace {

const uint32_t kStamp = FakeStamp(1994, 3, 15, 10, 20, 30);
const uint8_t kReadOnlyHidden = FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::Archive;
const std::string kCannotWrite = " Nem tudom írni a file-t!!!";
const std::string kNotPutBack = " Félbemaradt, a file sérült lehet!!!";
const std::string kStampsLost = "  A file dátumát vagy attribútumait nem tudtam visszaállítani.";

std::string Trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// Every removable case, WIN.COM's repair among them, under the name it
// needs.
struct RemovalCase {
    InfectedSample RemovalCaseSample;
    std::string RemovalCaseName;
};

std::vector<RemovalCase> EveryRemovalCase() {
    std::vector<RemovalCase> cases;
    for (InfectedSample& sample : EveryRemovableSample()) cases.push_back(RemovalCase{sample, "C:\\X.COM"});
    cases.push_back(RemovalCase{DamageWinCom(ProgramImage::Plain({0x90}, 2000).Bytes()), "C:\\WIN.COM"});
    return cases;
}

// The restored start with the dead virus body still behind it: what a
// removal leaves when it is stopped between its write and its cut.
ByteString RestoredStartWithBody(const InfectedSample& sample) {
    ByteString bytes = sample.InfectedSampleBytes;
    std::copy(sample.InfectedSampleClean.begin(), sample.InfectedSampleClean.begin() + 32, bytes.begin());
    return bytes;
}

std::string FindingLine(const InfectedSample& sample, const std::string& ending) {
    return Trimmed(sample.InfectedSampleFinding + ending);
}

class RemovalSafetyTest : public CoreTest {
protected:
    void Add(const RemovalCase& test, uint8_t attributes = kReadOnlyHidden) {
        dos().AddFile(test.RemovalCaseName, test.RemovalCaseSample.InfectedSampleBytes, attributes, kStamp);
    }
    // The examination as the scan does it, with the critical-error prompt
    // hooked and `keys` waiting for it.
    FakeRunResult Examine(const RemovalCase& test, const std::string& options = " /KILL", const std::string& keys = "") {
        return RunScanStage(options, [&] {
            Dos().HookCriticalErrors(&CriticalErrorHandler);
            console().QueueKeys(keys);
            CurrentFileName.Assign(FakeText(test.RemovalCaseName));
            ExamineFile(CurrentFileName);
        });
    }
    // The file is exactly as before: bytes, attributes and date.
    void ExpectUntouched(const RemovalCase& test, const std::string& what) {
        EXPECT_EQ(dos().FileBytes(test.RemovalCaseName), test.RemovalCaseSample.InfectedSampleBytes) << what;
        EXPECT_EQ(dos().Attributes(test.RemovalCaseName), kReadOnlyHidden) << what;
        EXPECT_EQ(dos().TimeStamp(test.RemovalCaseName), kStamp) << what;
    }
    void ExpectClean(const RemovalCase& test, const std::string& what) {
        EXPECT_EQ(dos().FileBytes(test.RemovalCaseName), test.RemovalCaseSample.InfectedSampleClean) << what;
        EXPECT_EQ(dos().Attributes(test.RemovalCaseName), kReadOnlyHidden) << what;
        EXPECT_EQ(dos().TimeStamp(test.RemovalCaseName), kStamp) << what;
    }
    // The screen lines from the finding on; the WIN.COM repair gives its
    // finding a line of its own.
    std::string FindingAndOutcome() {
        std::vector<std::string> lines = ScreenLines();
        std::string joined;
        for (const std::string& line : lines) joined += line;
        return joined;
    }
};

// ---- The file written is the file examined ----------------------------------------

// Between the examination and the reopening another program puts another
// file under the name, or changes the file: nothing of what is there then
// is written, and it keeps its own attributes and date.
TEST_F(RemovalSafetyTest, AFileSwappedInBeforeTheReopeningIsNotWritten) {
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    ByteString sameLengthOtherStart = jesus.InfectedSampleBytes;
    sameLengthOtherStart[1] ^= 0xFF;
    ByteString longer = jesus.InfectedSampleBytes;
    longer.push_back(0x90);
    const uint32_t otherStamp = FakeStamp(2001, 1, 2, 3, 4, 6);
    struct Case {
        const char* What;
        std::function<void(FakeDos&)> Swap;
        ByteString Expected;
        uint8_t ExpectedAttributes;
        uint32_t ExpectedStamp;
    };
    const Case cases[] = {
        // Only the identity tells these apart: a copy renamed into place.
        {"identical copy renamed over it",
         [&](FakeDos& dos) { dos.ReplaceFile("C:\\X.COM", jesus.InfectedSampleBytes, FileAttribute::Archive, otherStamp); },
         jesus.InfectedSampleBytes, FileAttribute::Archive, otherStamp},
        {"other file renamed over it",
         [&](FakeDos& dos) { dos.ReplaceFile("C:\\X.COM", CleanComProgram(2800), FileAttribute::Archive, otherStamp); },
         CleanComProgram(2800), FileAttribute::Archive, otherStamp},
        // The same file, changed in place: what DOS can tell.
        {"grown in place",
         [&](FakeDos& dos) { dos.AddFile("C:\\X.COM", longer, kReadOnlyHidden, kStamp); },
         longer, kReadOnlyHidden, kStamp},
        {"start changed in place",
         [&](FakeDos& dos) { dos.AddFile("C:\\X.COM", sameLengthOtherStart, kReadOnlyHidden, kStamp); },
         sameLengthOtherStart, kReadOnlyHidden, kStamp},
    };
    for (const Case& test : cases) {
        machine.Reset();
        dos().AddFile("C:\\X.COM", jesus.InfectedSampleBytes, kReadOnlyHidden, kStamp);
        // The close after examination is the last moment before the
        // attributes are read and the file reopened.
        dos().BeforeCall(FakeOperation::GetAttributes, "C:\\X.COM", [&] { test.Swap(dos()); });
        FakeRunResult result = ExamineAsScanStage(" /KILL", "C:\\X.COM");
        EXPECT_FALSE(result.ProgramEnded) << test.What;
        EXPECT_EQ(ScreenLines(), std::vector<std::string>{FindingLine(jesus, kCannotWrite)}) << test.What;
        EXPECT_EQ(dos().FileBytes("C:\\X.COM"), test.Expected) << test.What;
        EXPECT_EQ(dos().Attributes("C:\\X.COM"), test.ExpectedAttributes) << test.What;
        EXPECT_EQ(dos().TimeStamp("C:\\X.COM"), test.ExpectedStamp) << test.What;
        EXPECT_EQ(dos().OpenHandleCount(), 0) << test.What;
        EXPECT_EQ(ScanTotals.Infected, 1) << test.What;
        EXPECT_EQ(ScanTotals.Removed, 0) << test.What;
    }
}

// A copy renamed over the file while the examination still has it open:
// the examination's handle goes on reading the examined file, and the
// identity the removal holds the reopened file against is that handle's,
// so the copy is not written even though its bytes are the same.
TEST_F(RemovalSafetyTest, ACopyRenamedOverTheFileDuringItsExaminationIsNotWritten) {
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    const uint32_t otherStamp = FakeStamp(2001, 1, 2, 3, 4, 6);
    dos().AddFile("C:\\X.COM", jesus.InfectedSampleBytes, kReadOnlyHidden, kStamp);
    // The header is read first; the swap comes before the next read.
    auto renameCopyOver = [&] {
        dos().ReplaceFile("C:\\X.COM", jesus.InfectedSampleBytes, FileAttribute::Archive, otherStamp);
    };
    dos().BeforeCall(FakeOperation::ReadFile, "C:\\X.COM", renameCopyOver, /*letThrough=*/1);
    FakeRunResult result = ExamineAsScanStage(" /KILL", "C:\\X.COM");
    EXPECT_FALSE(result.ProgramEnded);
    EXPECT_EQ(ScreenLines(), std::vector<std::string>{FindingLine(jesus, kCannotWrite)});
    EXPECT_EQ(dos().FileBytes("C:\\X.COM"), jesus.InfectedSampleBytes);
    EXPECT_EQ(dos().Attributes("C:\\X.COM"), FileAttribute::Archive);
    EXPECT_EQ(dos().TimeStamp("C:\\X.COM"), otherStamp);
    EXPECT_EQ(ScanTotals.Removed, 0);
}

// The stamps go back through another reopening: a file put under the name
// after the removal gets neither the date nor the attributes, and the line
// says that the removed file did not get them back.
TEST_F(RemovalSafetyTest, AFileSwappedInBeforeTheStampsAreRestoredKeepsItsOwn) {
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    const uint32_t otherStamp = FakeStamp(2001, 1, 2, 3, 4, 6);
    dos().AddFile("C:\\X.COM", jesus.InfectedSampleBytes, kReadOnlyHidden, kStamp);
    dos().BeforeCall(FakeOperation::OpenFile, "C:\\X.COM",
                     [&] { dos().ReplaceFile("C:\\X.COM", CleanComProgram(2800), FileAttribute::Archive, otherStamp); },
                     /*letThrough=*/2);
    FakeRunResult result = ExamineAsScanStage(" /KILL", "C:\\X.COM");
    EXPECT_FALSE(result.ProgramEnded);
    EXPECT_EQ(ScreenLines(), (std::vector<std::string>{FindingLine(jesus, jesus.InfectedSampleSuccess), kStampsLost}));
    EXPECT_EQ(dos().FileBytes("C:\\X.COM"), CleanComProgram(2800));
    EXPECT_EQ(dos().Attributes("C:\\X.COM"), FileAttribute::Archive);
    EXPECT_EQ(dos().TimeStamp("C:\\X.COM"), otherStamp);
}

// What examination read at the entry point no longer stands in the file
// when the removal reads it again (another program changed the file in
// place, keeping its length and start): the virus is not where it was found,
// so nothing is written, and neither is a start decoded with a key or from
// coded bytes the file does not hold any more.  The line ends bare, as for
// a file whose positions do not hold.
TEST_F(RemovalSafetyTest, AVirusNoLongerWhereExaminationFoundItIsLeftAlone) {
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    InfectedSample legozz = InfectWithLegozz(CleanComProgram(1500));
    InfectedSample legozzExe = InfectWithLegozz(CleanExeProgram(10000));
    auto jumpOf = [](const InfectedSample& sample) {
        const ByteString& bytes = sample.InfectedSampleBytes;
        return static_cast<size_t>(bytes[1] | bytes[2] << 8) + 3;
    };
    struct Case {
        const char* What;
        const InfectedSample* Sample;
        size_t Entry;
        size_t FromEntry;  // the byte changed
    };
    const Case cases[] = {
        {"a byte of the pattern", &jesus, jumpOf(jesus), 0x15},
        {"the key", &legozz, jumpOf(legozz), 0x46},
        {"a coded byte of the start", &legozz, jumpOf(legozz), 0x64},
        // Its old end: the virus follows the program it infected.
        {"the key of an EXE", &legozzExe, legozzExe.InfectedSampleClean.size(), 0x46},
    };
    for (const Case& test : cases) {
        machine.Reset();
        const ByteString& infected = test.Sample->InfectedSampleBytes;
        ByteString changed = infected;
        changed[test.Entry + test.FromEntry] ^= 0x5A;
        ASSERT_GE(test.Entry, 32u) << test.What;
        dos().AddFile("C:\\X.COM", infected, kReadOnlyHidden, kStamp);
        dos().BeforeCall(FakeOperation::GetAttributes, "C:\\X.COM",
                         [&] { dos().AddFile("C:\\X.COM", changed, kReadOnlyHidden, kStamp); });
        ASSERT_FALSE(ExamineAsScanStage(" /KILL", "C:\\X.COM").ProgramEnded) << test.What;
        EXPECT_EQ(ScreenLines(), std::vector<std::string>{Trimmed(test.Sample->InfectedSampleFinding)}) << test.What;
        EXPECT_EQ(dos().FileBytes("C:\\X.COM"), changed) << test.What;
        EXPECT_EQ(dos().Attributes("C:\\X.COM"), kReadOnlyHidden) << test.What;
        EXPECT_EQ(dos().TimeStamp("C:\\X.COM"), kStamp) << test.What;
        EXPECT_EQ(ScanTotals.Removed, 0) << test.What;
    }
}

// The examined file is made writable, then another file is renamed into
// its place before the reopening.  The other file keeps its attributes
// (putting the examined file's back by name would give them to it), and
// the examined file, under the name it was moved to, gets its own back.
TEST_F(RemovalSafetyTest, AFileRenamedIntoPlaceAfterTheAttributesChangedKeepsItsOwn) {
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    const uint8_t otherAttributes = FileAttribute::System | FileAttribute::Archive;
    const uint32_t otherStamp = FakeStamp(2001, 1, 2, 3, 4, 6);
    dos().AddFile("C:\\X.COM", jesus.InfectedSampleBytes, kReadOnlyHidden, kStamp);
    auto renameOver = [&] {
        ASSERT_EQ(dos().RenameFile(FakeText("C:\\X.COM"), FakeText("C:\\KEPT.COM")), DosError::None);
        dos().AddFile("C:\\X.COM", CleanComProgram(2800), otherAttributes, otherStamp);
    };
    // The examination's opening passes; the reopening to write meets the
    // other file.
    dos().BeforeCall(FakeOperation::OpenFile, "C:\\X.COM", renameOver, /*letThrough=*/1);
    ASSERT_FALSE(ExamineAsScanStage(" /KILL", "C:\\X.COM").ProgramEnded);
    EXPECT_EQ(ScreenLines(), std::vector<std::string>{FindingLine(jesus, kCannotWrite)});
    EXPECT_EQ(dos().FileBytes("C:\\X.COM"), CleanComProgram(2800));
    EXPECT_EQ(dos().Attributes("C:\\X.COM"), otherAttributes);
    EXPECT_EQ(dos().TimeStamp("C:\\X.COM"), otherStamp);
    EXPECT_EQ(dos().FileBytes("C:\\KEPT.COM"), jesus.InfectedSampleBytes);
    EXPECT_EQ(dos().Attributes("C:\\KEPT.COM"), kReadOnlyHidden);
    EXPECT_EQ(dos().TimeStamp("C:\\KEPT.COM"), kStamp);
    EXPECT_EQ(dos().OpenHandleCount(), 0);
}

// ---- Another run of the program at work ------------------------------------------

// Another run is in the middle of a removal of the same file: this run
// neither writes it nor changes its attributes for a moment (which that
// run would then put back over), and says it cannot write it.
TEST_F(RemovalSafetyTest, AFileAnotherRunHoldsIsNeitherWrittenNorMadeWritable) {
    for (const RemovalCase& test : EveryRemovalCase()) {
        const InfectedSample& sample = test.RemovalCaseSample;
        machine.Reset();
        Add(test);
        dos().HoldForAnotherRun(test.RemovalCaseName);
        ASSERT_FALSE(Examine(test).ProgramEnded) << sample.InfectedSampleVirus;
        EXPECT_NE(FindingAndOutcome().find(kCannotWrite), std::string::npos) << sample.InfectedSampleVirus;
        EXPECT_EQ(FindingAndOutcome().find(kStampsLost), std::string::npos) << sample.InfectedSampleVirus;
        ExpectUntouched(test, sample.InfectedSampleVirus);
        for (const std::string& call : dos().CallLog()) {
            EXPECT_NE(call.rfind("SetAttributes", 0), 0u) << sample.InfectedSampleVirus << ": " << call;
            EXPECT_NE(call.rfind("WriteFile " + test.RemovalCaseName, 0), 0u) << sample.InfectedSampleVirus;
        }
        EXPECT_EQ(ScanTotals.Removed, 0) << sample.InfectedSampleVirus;
        EXPECT_EQ(dos().OpenHandleCount(), 0) << sample.InfectedSampleVirus;
    }
}

// Every change a removal makes to the file (its attributes, its bytes, its
// date) falls between the hold and its release, and every opening to write
// it denies writes to others (AL 22h).
TEST_F(RemovalSafetyTest, EveryChangeOfARemovalIsMadeWhileTheFileIsHeld) {
    for (const RemovalCase& test : EveryRemovalCase()) {
        const InfectedSample& sample = test.RemovalCaseSample;
        machine.Reset();
        Add(test);
        ASSERT_FALSE(Examine(test).ProgramEnded) << sample.InfectedSampleVirus;
        ExpectClean(test, sample.InfectedSampleVirus);
        const std::string& name = test.RemovalCaseName;
        bool held = false;
        int holds = 0;
        int changes = 0;
        for (const std::string& call : dos().CallLog()) {
            if (call == "HoldFile " + name) {
                held = true;
                ++holds;
            } else if (call == "ReleaseHeldFile") {
                held = false;
            } else if (call.rfind("SetAttributes " + name, 0) == 0 || call.rfind("WriteFile " + name, 0) == 0 ||
                       call.rfind("SetTimeStamp " + name, 0) == 0 || call == "OpenFile " + name + " 34") {
                EXPECT_TRUE(held) << sample.InfectedSampleVirus << ": " << call;
                ++changes;
            } else if (call.rfind("OpenFile " + name + " ", 0) == 0) {
                EXPECT_EQ(call, "OpenFile " + name + " 0") << sample.InfectedSampleVirus;
            }
        }
        EXPECT_EQ(holds, 1) << sample.InfectedSampleVirus;
        EXPECT_FALSE(held) << sample.InfectedSampleVirus;
        EXPECT_GE(changes, 4) << sample.InfectedSampleVirus;
    }
}

// ---- All or nothing ---------------------------------------------------------------

TEST_F(RemovalSafetyTest, TheRestoredStartGoesToTheFileInOneRequest) {
    for (const RemovalCase& test : EveryRemovalCase()) {
        machine.Reset();
        Add(test);
        ASSERT_FALSE(Examine(test).ProgramEnded);
        std::vector<std::string> writes;
        for (const std::string& call : dos().CallLog())
            if (call.rfind("WriteFile", 0) == 0) writes.push_back(call.substr(call.rfind(' ') + 1));
        size_t startLength = 0;
        const ByteString& clean = test.RemovalCaseSample.InfectedSampleClean;
        const ByteString& infected = test.RemovalCaseSample.InfectedSampleBytes;
        for (size_t index = 0; index < 32; ++index)
            if (clean[index] != infected[index]) startLength = index + 1;
        ASSERT_FALSE(writes.empty()) << test.RemovalCaseSample.InfectedSampleVirus;
        // The start as one request, at least as long as the bytes that differ.
        EXPECT_GE(std::stoul(writes[0]), startLength) << test.RemovalCaseSample.InfectedSampleVirus;
        bool cuts = clean.size() != infected.size();
        EXPECT_EQ(writes.size(), cuts ? 2u : 1u) << test.RemovalCaseSample.InfectedSampleVirus;
        if (cuts) EXPECT_EQ(writes[1], "0") << test.RemovalCaseSample.InfectedSampleVirus;
        ExpectClean(test, test.RemovalCaseSample.InfectedSampleVirus);
    }
}

// A write that fails or comes back short, or a cut that fails after it,
// puts the file's own start back: the failure text stands only for a file
// that is byte for byte what it was, with its attributes and date.  A full
// disk takes nothing away: the start is written over bytes the file has.
TEST_F(RemovalSafetyTest, AFailedWriteOrCutPutsTheStartBackAndSaysSoOnlyForAnIntactFile) {
    enum class Outcome { Untouched, Clean, UntouchedWhereCut };
    struct Fault {
        const char* What;
        std::function<void(FakeDos&, const std::string&)> Inject;
        Outcome Expected;
        std::string Keys;
    };
    const Fault faults[] = {
        {"the start's write fails",
         [](FakeDos& dos, const std::string& name) { dos.FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, name); },
         Outcome::Untouched},
        {"the start's write comes back short",
         [](FakeDos& dos, const std::string& name) { dos.ShortenNextWrites(1, 1, name); }, Outcome::Untouched},
        {"the disk is full", [](FakeDos& dos, const std::string&) { dos.LimitWrites(0); }, Outcome::Clean},
        {"the cut fails",
         [](FakeDos& dos, const std::string& name) {
             dos.FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, name, /*letThrough=*/1);
         },
         Outcome::UntouchedWhereCut},
        {"a disk fault at the write, answered Space",
         [](FakeDos& dos, const std::string& name) { dos.RaiseCriticalError(FakeOperation::WriteFile, 0x0C, name); },
         Outcome::Untouched, " "},
        {"the start's write and the writing back fail",
         [](FakeDos& dos, const std::string& name) { dos.FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 2, name); },
         Outcome::Untouched},
    };
    for (const RemovalCase& test : EveryRemovalCase()) {
        const InfectedSample& sample = test.RemovalCaseSample;
        bool cuts = sample.InfectedSampleClean.size() != sample.InfectedSampleBytes.size();
        for (const Fault& fault : faults) {
            std::string what = std::string(sample.InfectedSampleVirus) + ", " + fault.What;
            machine.Reset();
            Add(test);
            fault.Inject(dos(), test.RemovalCaseName);
            ASSERT_FALSE(Examine(test, " /KILL", fault.Keys).ProgramEnded) << what;
            EXPECT_EQ(dos().OpenHandleCount(), 0) << what;
            bool untouched = fault.Expected == Outcome::Untouched || (fault.Expected == Outcome::UntouchedWhereCut && cuts);
            if (!untouched) {
                ExpectClean(test, what);
                continue;
            }
            EXPECT_NE(FindingAndOutcome().find(kCannotWrite), std::string::npos) << what << ": " << FindingAndOutcome();
            ExpectUntouched(test, what);
            EXPECT_EQ(ScanTotals.Removed, 0) << what;
        }
    }
}

// When the start cannot be written back either, the line says the file is
// not as it was; the file is the restored start with the dead body behind
// it, which runs as the original program did.
TEST_F(RemovalSafetyTest, ACutThatFailsWithAStartThatCannotBeWrittenBackIsSaidAsSuch) {
    for (const RemovalCase& test : EveryRemovalCase()) {
        const InfectedSample& sample = test.RemovalCaseSample;
        if (sample.InfectedSampleClean.size() == sample.InfectedSampleBytes.size()) continue;  // no cut
        machine.Reset();
        Add(test);
        dos().FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 2, test.RemovalCaseName, /*letThrough=*/1);
        ASSERT_FALSE(Examine(test).ProgramEnded) << sample.InfectedSampleVirus;
        EXPECT_EQ(ScreenLines(), std::vector<std::string>{FindingLine(sample, kNotPutBack)}) << sample.InfectedSampleVirus;
        EXPECT_EQ(dos().FileBytes(test.RemovalCaseName), RestoredStartWithBody(sample)) << sample.InfectedSampleVirus;
        EXPECT_EQ(dos().Attributes(test.RemovalCaseName), kReadOnlyHidden) << sample.InfectedSampleVirus;
        EXPECT_EQ(ScanTotals.Removed, 0) << sample.InfectedSampleVirus;
    }
}

// A driver may take the write of no bytes that cuts a file for nothing to
// do and answer success; the length the file has afterwards tells.  A cut
// that left the file as long as it was is rolled back as a failed one, and
// the report says " Nem tudom írni a file-t!!!" only of a file that is back
// byte for byte; the examined start never goes back onto a file that has
// lost its end, whose body it would lead into.
TEST_F(RemovalSafetyTest, ACutThatLeavesTheFileAsLongAsItWasIsNoRemoval) {
    enum class Left { Infected, RestoredStartWithBody, Clean };
    struct Case {
        const char* What;
        std::function<void(FakeDos&, const std::string&)> Inject;
        Left Expected;
        std::string Text;
    };
    const Case cases[] = {
        {"the cut leaves the length alone",
         [](FakeDos& dos, const std::string& name) { dos.IgnoreNextCuts(1, name); }, Left::Infected, kCannotWrite},
        // The writes: the restored start, the cut, the start written back.
        {"the cut leaves the length alone and the start cannot be written back",
         [](FakeDos& dos, const std::string& name) {
             dos.IgnoreNextCuts(1, name);
             dos.FailNext(FakeOperation::WriteFile, DosError::AccessDenied, 1, name, /*letThrough=*/2);
         },
         Left::RestoredStartWithBody, kNotPutBack},
        {"the cut is made but its length cannot be measured",
         [](FakeDos& dos, const std::string& name) {
             dos.BeforeCall(FakeOperation::WriteFile, name,
                            [&dos, name] { dos.FailNext(FakeOperation::SeekFile, DosError::InvalidHandle, 1, name); },
                            /*letThrough=*/1);
         },
         Left::Clean, kNotPutBack},
    };
    for (const RemovalCase& test : EveryRemovalCase()) {
        const InfectedSample& sample = test.RemovalCaseSample;
        if (sample.InfectedSampleClean.size() == sample.InfectedSampleBytes.size()) continue;  // no cut
        for (const Case& fault : cases) {
            std::string what = std::string(sample.InfectedSampleVirus) + ", " + fault.What;
            machine.Reset();
            Add(test);
            fault.Inject(dos(), test.RemovalCaseName);
            ASSERT_FALSE(Examine(test, " /KILL /REPORT").ProgramEnded) << what;
            CloseReportChannel();
            const ByteString expected[] = {sample.InfectedSampleBytes, RestoredStartWithBody(sample),
                                           sample.InfectedSampleClean};
            EXPECT_EQ(dos().FileBytes(test.RemovalCaseName), expected[static_cast<int>(fault.Expected)]) << what;
            EXPECT_EQ(dos().Attributes(test.RemovalCaseName), kReadOnlyHidden) << what;
            EXPECT_EQ(dos().TimeStamp(test.RemovalCaseName), kStamp) << what;
            // The report's lines after its head of options.
            ByteString report = dos().FileBytes("C:\\TUBRAN.BAJ");
            std::string text(report.begin(), report.end());
            const std::string head = "/KILL/REPORT\r\n\r\n";
            ASSERT_NE(text.find(head), std::string::npos) << what;
            EXPECT_EQ(text.substr(text.find(head) + head.size()),
                      "C:\\X.COM\r\n" + Cp(sample.InfectedSampleFinding + fault.Text) + "\r\n")
                << what;
            EXPECT_EQ(ScanTotals.Infected, 1) << what;
            EXPECT_EQ(ScanTotals.Removed, 0) << what;
            EXPECT_EQ(dos().OpenHandleCount(), 0) << what;
        }
    }
}

// Every call of a removal failing in turn, and every write coming back
// short in turn: the file is always the infected one or the clean one, the
// failure text stands only for an untouched file and the success text only
// for a clean one, and lost stamps are always said.
TEST_F(RemovalSafetyTest, AFaultAtAnyCallLeavesTheFileInfectedOrClean) {
    const FakeOperation operations[] = {
        FakeOperation::OpenFile,      FakeOperation::CloseFile,     FakeOperation::ReadFile,
        FakeOperation::WriteFile,     FakeOperation::SeekFile,      FakeOperation::GetAttributes,
        FakeOperation::SetAttributes, FakeOperation::GetTimeStamp,  FakeOperation::SetTimeStamp,
    };
    constexpr int kCallsOfAKind = 12;
    int faultsInjected = 0;
    for (const RemovalCase& test : EveryRemovalCase()) {
        const InfectedSample& sample = test.RemovalCaseSample;
        for (size_t kind = 0; kind <= std::size(operations); ++kind) {
            for (int letThrough = 0; letThrough < kCallsOfAKind; ++letThrough) {
                machine.Reset();
                Add(test);
                if (kind < std::size(operations))
                    dos().FailNext(operations[kind], DosError::AccessDenied, 1, test.RemovalCaseName, letThrough);
                else
                    dos().ShortenNextWrites(1, 1, test.RemovalCaseName, letThrough);
                ++faultsInjected;
                std::string what = std::string(sample.InfectedSampleVirus) + ", fault " + std::to_string(kind) +
                                   " after " + std::to_string(letThrough);
                ASSERT_FALSE(Examine(test).ProgramEnded) << what;
                ByteString bytes = dos().FileBytes(test.RemovalCaseName);
                std::string shown = FindingAndOutcome();
                bool clean = bytes == sample.InfectedSampleClean;
                bool untouched = bytes == sample.InfectedSampleBytes;
                EXPECT_TRUE(clean || untouched) << what << ": " << shown;
                if (shown.find(kCannotWrite) != std::string::npos) EXPECT_TRUE(untouched) << what;
                if (shown.find(Trimmed(sample.InfectedSampleSuccess)) != std::string::npos) EXPECT_TRUE(clean) << what;
                bool stampsKept = dos().Attributes(test.RemovalCaseName) == kReadOnlyHidden &&
                                  dos().TimeStamp(test.RemovalCaseName) == kStamp;
                if (!stampsKept) EXPECT_TRUE(shown.find(kStampsLost) != std::string::npos) << what << ": " << shown;
                // A handle DOS refused to close stays open on DOS too.
                if (kind >= std::size(operations) || operations[kind] != FakeOperation::CloseFile)
                    EXPECT_EQ(dos().OpenHandleCount(), 0) << what;
            }
        }
    }
    RecordProperty("FaultsInjected", faultsInjected);
}

// ---- Nothing ends a removal half-way ------------------------------------------------

// Ctrl-Break noticed at the success text, which goes to the screen without
// /REPORT: the file still gets its date and attributes back, then the run
// ends as Ctrl-Break ends it.
TEST_F(RemovalSafetyTest, CtrlBreakAtTheSuccessTextWaitsForTheStampsToComeBack) {
    for (const RemovalCase& test : EveryRemovalCase()) {
        machine.Reset();
        Add(test);
        // Pressed while the start is written: noticed at the next screen write.
        dos().BeforeCall(FakeOperation::WriteFile, test.RemovalCaseName, [&] { console().SetBreakPending(); });
        FakeRunResult result = Examine(test);
        EXPECT_TRUE(result.ProgramEnded) << test.RemovalCaseSample.InfectedSampleVirus;
        EXPECT_EQ(result.ExitCode, ExitCode::Broken) << test.RemovalCaseSample.InfectedSampleVirus;
        ExpectClean(test, test.RemovalCaseSample.InfectedSampleVirus);
        EXPECT_TRUE(FindingAndOutcome().find(Trimmed(test.RemovalCaseSample.InfectedSampleSuccess)) != std::string::npos)
            << test.RemovalCaseSample.InfectedSampleVirus;
        // Nothing of the removal is left to do after the end.
        const std::vector<std::string>& log = dos().CallLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "EndProgram 255");
    }
}

// Esc at a disk fault inside a removal: the failing write is undone, the
// stamps come back, the report is written out, and then the run ends with
// 255.
TEST_F(RemovalSafetyTest, EscAtADiskFaultInsideARemovalEndsTheRunOnlyAfterIt) {
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    RemovalCase test{jesus, "C:\\X.COM"};
    Add(test);
    dos().RaiseCriticalError(FakeOperation::WriteFile, 0x00, "C:\\X.COM");
    FakeRunResult result = Examine(test, " /KILL /REPORT", "\x1b");
    EXPECT_TRUE(result.ProgramEnded);
    EXPECT_EQ(result.ExitCode, ExitCode::Broken);
    ExpectUntouched(test, "Esc");
    ByteString report = dos().FileBytes("C:\\TUBRAN.BAJ");
    std::string text(report.begin(), report.end());
    std::string line = "C:\\X.COM\r\n" + Cp(jesus.InfectedSampleFinding + kCannotWrite) + "\r\n";
    ASSERT_GE(text.size(), line.size());
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
    EXPECT_EQ(dos().ClosingHookRuns(), 1);
}

// ---- Stamps that cannot be put back are said -------------------------------------------

TEST_F(RemovalSafetyTest, DateOrAttributesThatCannotBePutBackAreSaidAfterTheLine) {
    InfectedSample jesus = InfectWithJesus(CleanComProgram(1000));
    struct Case {
        const char* What;
        std::function<void(FakeDos&)> Inject;
        bool Said;
    };
    const Case cases[] = {
        {"date refused", [](FakeDos& dos) { dos.FailNext(FakeOperation::SetTimeStamp, DosError::AccessDenied); }, true},
        {"date's close refused",
         [](FakeDos& dos) { dos.FailNext(FakeOperation::CloseFile, DosError::AccessDenied, 1, "C:\\X.COM", 2); }, true},
        {"attributes refused",
         [](FakeDos& dos) { dos.FailNext(FakeOperation::SetAttributes, DosError::AccessDenied, 1, "", 1); }, true},
        {"date never read", [](FakeDos& dos) { dos.FailNext(FakeOperation::GetTimeStamp, DosError::AccessDenied); }, true},
        {"all well", [](FakeDos&) {}, false},
    };
    for (const Case& test : cases) {
        machine.Reset();
        dos().AddFile("C:\\X.COM", jesus.InfectedSampleBytes, kReadOnlyHidden, kStamp);
        test.Inject(dos());
        FakeRunResult result = ExamineAsScanStage(" /KILL", "C:\\X.COM");
        EXPECT_FALSE(result.ProgramEnded) << test.What;
        std::vector<std::string> expected = {FindingLine(jesus, jesus.InfectedSampleSuccess)};
        if (test.Said) expected.push_back(kStampsLost);
        EXPECT_EQ(ScreenLines(), expected) << test.What;
        EXPECT_EQ(dos().FileBytes("C:\\X.COM"), jesus.InfectedSampleClean) << test.What;
    }
}

// A removal that writes nothing leaves the date as it was, so a date that
// could not be read is nothing to report.
TEST_F(RemovalSafetyTest, AnUnreadDateOfAFileLeftAloneIsNotReported) {
    ByteString pifPafLonger = InfectWithPifPaf(CleanComProgram(2048)).InfectedSampleBytes;
    pifPafLonger.push_back(0x90);
    dos().AddFile("C:\\X.COM", pifPafLonger, kReadOnlyHidden, kStamp);
    dos().FailNext(FakeOperation::GetTimeStamp, DosError::AccessDenied);
    ASSERT_FALSE(ExamineAsScanStage(" /KILL", "C:\\X.COM").ProgramEnded);
    EXPECT_EQ(ScreenLines(), std::vector<std::string>{" -- PifPaf vírus!"});
    EXPECT_EQ(dos().FileBytes("C:\\X.COM"), pifPafLonger);
    EXPECT_EQ(dos().Attributes("C:\\X.COM"), kReadOnlyHidden);
}

}  // namespace
