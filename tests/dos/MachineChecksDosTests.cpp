// The machine checks of TUBRAN.COM in DOSBox, against resident fixtures of
// the tests: PLANT keeps one virus byte pattern in a block of real DOS
// memory (PEEK writes the block out after the run), INFECTOR appends a tail
// to the bait files when they are opened.  Both are harmless programs of
// the harness; neither holds code of any virus.
//
// The final screen of a run that goes on to the file scan keeps little of
// the memory scan: after the bait tests the run takes back two rows, and
// the scan window clears rows 14 to 25.  The pattern cases therefore stop the run at the first
// go-on question (INFECTOR changes the EXE bait, Esc answers), where the
// whole output of the memory scan is still on the screen.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/dos/DosBoxRun.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

// PLANT's block: 6 KB, the pattern's scan position 400h into it.
constexpr size_t PlantedBlockLength = 0x1800;
constexpr int PlantedPatternPosition = 0x400;
constexpr uint8_t NoOperation = 0x90;
constexpr uint8_t BrightWhite = 0x0F;
constexpr int MemoryScanRow = 12;  // the first row of the memory scan's output
constexpr int ScreenRows = 25;

// What INFECTOR appends to an opened bait, once.
constexpr const char* InfectorTail = "FIXTURE-APPENDED";

const char* const MemoryProgressRow = "Memória:  640 kB";
const char* const MemoryVerdict = "O.K. (?)";
const char* const ExeBaitInfected = " Az .EXE file-ok nyitáskor vagy záráskor megfertőződnek!";
const char* const ExeBaitRenamed = "Tesztfile átnevezve. Az új név: SendToMe.Vrs";
const char* const ComBaitInfected = " A .COM file-ok nyitáskor vagy záráskor megfertőződnek!";
const char* const ComBaitRenamed = "Tesztfile átnevezve. Az új név: SendToMe.Vir";
const char* const GoOnQuestion = "Ha folytatom, terjeszthetem a fertőzést. Folytassam? [Enter]-Igen, [Esc]-Nem";
const char* const Dir2FatStop = "Nem tudom folytatni a keresést. Először irtsd ki valamivel a D2 vírust!";
const char* const PathTotalsOfAnEmptyDrive = "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 0, Összesen: 0 file";
// SENDTOME.VRS and SENDTOME.VIR are counted by the walk, not picked.
const char* const TotalsOfTheTwoKeptBaits = "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file";

bool DosBoxAndFixturesAvailable() {
    return DosBoxAvailable() && HostFileExists(TUBRAN_COM_FILE) &&
           HostFileExists(DosHarnessToolFile("PLANT.COM")) && HostFileExists(DosHarnessToolFile("PEEK.COM")) &&
           HostFileExists(DosHarnessToolFile("INFECTOR.COM")) && HostFileExists(DosHarnessToolFile("ESCFEED.COM"));
}

// Every case runs TUBRAN.COM in DOSBox among the fixtures, or is skipped.
template <typename TestBase>
class NeedsDosBoxAndFixtures : public TestBase {
protected:
    void SetUp() override {
        if (!DosBoxAndFixturesAvailable()) GTEST_SKIP() << "DOSBox, TUBRAN.COM or a fixture missing";
    }
};

using MachineChecksInDosBox = NeedsDosBoxAndFixtures<::testing::Test>;

// ---- Runs -------------------------------------------------------------------

enum class EscapeWhenKeysRunOut { No, Yes };

struct FixtureSetup {
    std::vector<std::string> Before = {};
    std::vector<BiosKey> Keys = {};
    EscapeWhenKeysRunOut Escape = EscapeWhenKeysRunOut::No;
    std::string CommandTail = {};  // after "D:\TUBRAN.COM"
    std::vector<std::string> After = {};
};

struct FixtureRun {
    DosBoxRunResult Run;
    std::map<std::string, std::string> DriveCFiles;
    std::map<std::string, std::string> DriveDFiles;
    std::string PlantedBlock;     // PLANT.BIN as PEEK wrote it; empty: none
    std::string PlantedLocation;  // PLANT.LOC as PLANT wrote it
    double Seconds = 0;           // the whole DOSBox run, wall clock
};

[[nodiscard]] std::map<std::string, std::string> FilesIn(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadHostFile(entry.path().string());
    return files;
}

[[nodiscard]] FixtureRun RunTubranWithFixtures(const FixtureSetup& setup) {
    ScratchDirectory driveC;
    ScratchDirectory driveD;
    ScratchDirectory results;
    DosBoxRunOptions options;
    options.ProgramFile = TUBRAN_COM_FILE;
    options.DriveDFolder = driveD.Path();
    options.ResultsFolder = results.Path();
    options.EscapeWhenKeysRunOut = setup.Escape == EscapeWhenKeysRunOut::Yes;
    options.BeforeCommands = setup.Before;
    options.AfterCommands = setup.After;
    options.TimeoutSeconds = 180;
    FixtureRun run;
    auto start = std::chrono::steady_clock::now();
    run.Run = RunInDosBox(driveC.Path(), "D:\\TUBRAN.COM" + setup.CommandTail, setup.Keys, options);
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.DriveCFiles = FilesIn(driveC.Path());
    run.DriveDFiles = FilesIn(driveD.Path());
    if (HostFileExists(results / "PLANT.BIN")) run.PlantedBlock = ReadHostFile(results / "PLANT.BIN");
    if (HostFileExists(results / "PLANT.LOC")) run.PlantedLocation = ReadHostFile(results / "PLANT.LOC");
    return run;
}

[[nodiscard]] std::vector<std::string> ScreenRowsFrom(const std::string& screen, int firstRow) {
    std::vector<std::string> rows;
    for (int row = firstRow; row <= ScreenRows; ++row) rows.push_back(DumpRow(screen, row));
    return rows;
}

// `texts` (UTF-8) as screen rows from the row given, blank rows after them.
[[nodiscard]] std::vector<std::string> ExpectedRowsFrom(int firstRow, const std::vector<std::string>& texts) {
    std::vector<std::string> rows;
    for (const std::string& text : texts) rows.push_back(Cp437(text.c_str()));
    rows.resize(static_cast<size_t>(ScreenRows - firstRow + 1));
    return rows;
}

[[nodiscard]] bool ScreenShows(const std::string& screen, const char* utf8) {
    std::string wanted = Cp437(utf8);
    for (int row = 1; row <= ScreenRows; ++row)
        if (DumpRow(screen, row) == wanted) return true;
    return false;
}

[[nodiscard]] uint8_t AttributeAt(const std::string& screen, int row, int column) {
    return static_cast<uint8_t>(screen.at(static_cast<size_t>(((row - 1) * 80 + column - 1) * 2 + 1)));
}

// ---- The fixtures' place in the run ----------------------------------------

// A before-command that took waiting keys would leave none for the
// program, and one that printed would spoil the screen; an after-command
// sees the program's results but never appears in the screen dump.
TEST(DosBoxFixtureCommands, BeforeCommandsRunAheadOfTheTypedKeysAndTheClearAfterCommandsBehindTheScreenDump) {
    if (!DosBoxAvailable()) GTEST_SKIP() << "DOSBox or the harness tools missing";
    ScratchDirectory driveC;
    ScratchDirectory results;
    DosBoxRunOptions options;
    options.ResultsFolder = results.Path();
    options.TimeoutSeconds = 30;  // keys taken too early leave the command waiting
    options.BeforeCommands = {"ECHO BEFORE", "E:\\READKEY.COM C"};
    options.AfterCommands = {"ECHO AFTER> E:\\AFTER.TXT"};
    DosBoxRunResult run = RunInDosBox(driveC.Path(), "E:\\READKEY.COM", TypedKeys("Y"), options);
    ASSERT_TRUE(run.Ran) << run.Diagnostics;
    EXPECT_EQ(run.ExitCode, 'Y');
    EXPECT_EQ(ScreenRowsFrom(run.Screen, 1), ExpectedRowsFrom(1, {}));
    EXPECT_EQ(ReadHostFile(results / "AFTER.TXT"), "AFTER\r\n");
}

// ---- Planted patterns -----------------------------------------------------

// A 16-bit word at an offset from the scan position, stored little-endian.
struct PositionedWord {
    int Offset;
    uint16_t Word;
};

using Words = std::vector<PositionedWord>;

enum class MemoryRepair {
    None,         // flagged only
    PatchWords,   // the patch words written in place
    LegozzFill,   // 12D0h bytes of 90h, the far jump at +221h kept
};

struct PlantedPatternCase {
    const char* CaseName;
    char Letter;
    Words Pattern;  // as the scan compares it, and as PLANT keeps it
    MemoryRepair Repair;
    Words Patches;
    const char* Message;      // the message of the walk; nullptr: none
    const char* SummaryLine;  // nullptr: not listed, the verdict "O.K. (?)"
};

// The far jump of a LEGOzz copy: 9Dh EAh at +220h and PLANT's target
// address 1234h:5678h behind it.
[[nodiscard]] Words LegozzCopy(int start) {
    return {{start + 0x3A, 0x753D}, {start + 0x3C, 0x7475}, {start + 0x3E, 0x9D17}, {start + 0x40, 0xDEE9},
            {start + 0x42, 0x2E01}, {start + 0x220, 0xEA9D}, {start + 0x222, 0x5678}, {start + 0x224, 0x1234}};
}

[[nodiscard]] Words Joined(Words first, const Words& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const std::vector<PlantedPatternCase>& PlantedPatternCases() {
    static const std::vector<PlantedPatternCase> cases = {
        {"JesusPatchedTwoShortJumps", 'J',
         {{0x00, 0xFA81}, {0x02, 0x9FFF}, {0x04, 0x0375}, {0x06, 0x1BEB}, {0x08, 0x0790}, {0x0A, 0x8C2E}},
         MemoryRepair::PatchWords, {{0x91, 0x64EB}, {0x107, 0x03EB}},
         "Jesus vírus a memóriában áthidalva...", "Jesus vírus"},
        {"PifPafPatchedAndListedAsPifDashPaf", 'P',
         {{0x0C, 0x4BFE}, {0x0E, 0x21CD}, {0x10, 0xFF81}, {0x12, 0x0100}, {0x14, 0x4772}, {0x16, 0xD88C}},
         MemoryRepair::PatchWords, {{0x0C, 0x9090}, {0xB8, 0x0BE9}, {0xBA, 0x9002}},
         "PifPaf vírus a memóriában áthidalva...", "Pif-Paf vírus"},
        {"CoincidencePatchedThreeWords", 'C',
         {{0x2F, 0x5F52}, {0x31, 0x00B8}, {0x33, 0xCD43}, {0x35, 0x1E47}, {0x37, 0xC033}, {0x39, 0xD88E}},
         MemoryRepair::PatchWords, {{0x35, 0x9090}, {0x10, 0x11EB}, {0x12, 0x0000}},
         "Coincidence vírus a memóriában áthidalva...", "Coincidence vírus"},
        {"AndromedaPatchedAtFourAndSeven", 'A',
         {{0x07, 0x0375}, {0x09, 0xE8E9}, {0x0B, 0x8000}, {0x0D, 0x30FC}, {0x0F, 0x0975}},
         MemoryRepair::PatchWords, {{0x04, 0x14EB}, {0x07, 0x9090}},
         "Andromeda 1.1 vírus a memóriában áthidalva!", "Andromeda 1.1 vírus"},
        {"ComcomPatched300BytesBeforeThePosition", 'M',
         {{0x00, 0xF987}, {0x02, 0x1E00}, {0x04, 0xBE07}, {0x06, 0x00F9}, {0x08, 0xF303}, {0x0A, 0x0DBF}},
         MemoryRepair::PatchWords, {{-0x12C, 0x0AEB}, {0x00, 0x9090}},
         "COMcom vírus a memóriában áthidalva!", "COMcom vírus"},
        {"LegozzWholeVirusFilledWithNoOperationsButItsFarJump", 'L', Joined(LegozzCopy(0), LegozzCopy(0xB00)),
         MemoryRepair::LegozzFill, {}, "LEGOzz vírus a memóriában áthidalva!", "LEGOzz vírus"},
        {"LegozzSequenceAlonePatchedButNotListed", 'S', LegozzCopy(0), MemoryRepair::PatchWords,
         {{0x2A, 0xF4E9}, {0x00, 0x9001}}, "LEGOzz vírusszekvencia a memóriában áthidalva!", nullptr},
        {"AlexOnlyListed", 'X', {{0x00, 0x3DFC}, {0x02, 0x4B00}, {0x04, 0x4174}, {0x06, 0x003D}, {0x08, 0x756C}},
         MemoryRepair::None, {}, nullptr, "Alex vírus"},
        {"YankeeOnlyListed", 'Y',
         {{0x00, 0x002C}, {0x02, 0xB8F8}, {0x04, 0xC603}, {0x06, 0x21CD}, {0x08, 0x735B}, {0x0A, 0x5807}},
         MemoryRepair::None, {}, nullptr, "Yankee 44 vírus"},
    };
    return cases;
}

const Words Dir2FatPattern = {{0x00, 0x30B4}, {0x02, 0x24E8}, {0x04, 0x3C01},
                              {0x06, 0x1904}, {0x08, 0xC6F6}, {0x0A, 0x6506}};

void PutWords(std::string& block, const Words& words) {
    for (const PositionedWord& word : words) {
        size_t at = static_cast<size_t>(PlantedPatternPosition + word.Offset);
        block.at(at) = static_cast<char>(word.Word & 0xFF);
        block.at(at + 1) = static_cast<char>(word.Word >> 8);
    }
}

[[nodiscard]] std::string BlockWithPattern(const Words& pattern) {
    std::string block(PlantedBlockLength, '\0');
    PutWords(block, pattern);
    return block;
}

// 4816 bytes of 90h from the position, then EAh at +221h and the four
// bytes that stood at +222h to +225h before the fill.
void FillLikeTheLegozzRepair(std::string& block) {
    size_t position = PlantedPatternPosition;
    std::string target = block.substr(position + 0x222, 4);
    for (size_t offset = 0; offset < 0x12D0; ++offset) block.at(position + offset) = static_cast<char>(NoOperation);
    block.at(position + 0x221) = static_cast<char>(0xEA);
    block.replace(position + 0x222, 4, target);
}

[[nodiscard]] std::string BlockAfterTheScan(const PlantedPatternCase& planted) {
    std::string block = BlockWithPattern(planted.Pattern);
    switch (planted.Repair) {
    case MemoryRepair::None: break;
    case MemoryRepair::PatchWords: PutWords(block, planted.Patches); break;
    case MemoryRepair::LegozzFill: FillLikeTheLegozzRepair(block); break;
    }
    return block;
}

// The rows from the memory scan's first row to the question of the EXE bait.
[[nodiscard]] std::vector<std::string> RowsUpToTheFirstQuestion(const PlantedPatternCase& planted) {
    std::vector<std::string> rows;
    if (planted.Message != nullptr) rows.emplace_back(planted.Message);
    rows.emplace_back(MemoryProgressRow);
    if (planted.SummaryLine != nullptr) {
        rows.insert(rows.end(), {planted.SummaryLine, "", ""});
    } else {
        rows.insert(rows.end(), {MemoryVerdict, ""});
    }
    rows.insert(rows.end(), {ExeBaitInfected, ExeBaitRenamed, GoOnQuestion});
    return rows;
}

[[nodiscard]] std::string PlantCommand(char letter) { return std::string("E:\\PLANT.COM ") + letter; }

// PLANT.LOC: the block's offset, segment and length.
[[nodiscard]] unsigned PlantedLengthField(const std::string& location) {
    if (location.size() != 6) return 0;
    return static_cast<uint8_t>(location[4]) | static_cast<unsigned>(static_cast<uint8_t>(location[5])) << 8;
}

// Failure messages name the case, not its bytes.
void PrintTo(const PlantedPatternCase& planted, std::ostream* stream) { *stream << planted.CaseName; }

class PlantedPattern : public NeedsDosBoxAndFixtures<::testing::TestWithParam<PlantedPatternCase>> {};

// The run stops at the EXE bait's go-on question, with the memory scan's
// output still on the screen; PEEK then shows what the scan wrote.
TEST_P(PlantedPattern, ScanShowsItsFindingAndWritesExactlyThePatchIntoResidentMemory) {
    const PlantedPatternCase& planted = GetParam();
    FixtureRun run = RunTubranWithFixtures({.Before = {PlantCommand(planted.Letter), "E:\\INFECTOR.COM"},
                                            .Keys = TypedKeys("\x1b"),
                                            .Escape = EscapeWhenKeysRunOut::Yes,
                                            .CommandTail = " C:\\",
                                            .After = {"E:\\PEEK.COM"}});
    ASSERT_TRUE(run.Run.Ran) << run.Run.Diagnostics;
    EXPECT_EQ(run.Run.ExitCode, 0);
    EXPECT_EQ(ScreenRowsFrom(run.Run.Screen, MemoryScanRow),
              ExpectedRowsFrom(MemoryScanRow, RowsUpToTheFirstQuestion(planted)));
    if (planted.SummaryLine != nullptr) {
        int summaryRow = MemoryScanRow + (planted.Message != nullptr ? 2 : 1);
        EXPECT_EQ(AttributeAt(run.Run.Screen, summaryRow, 1), BrightWhite);
    }
    EXPECT_EQ(PlantedLengthField(run.PlantedLocation), PlantedBlockLength);
    ASSERT_EQ(run.PlantedBlock.size(), PlantedBlockLength) << "PEEK wrote no block";
    EXPECT_TRUE(run.PlantedBlock == BlockAfterTheScan(planted)) << "the resident block differs";
}

INSTANTIATE_TEST_SUITE_P(MachineChecksInDosBox, PlantedPattern, ::testing::ValuesIn(PlantedPatternCases()),
                         [](const ::testing::TestParamInfo<PlantedPatternCase>& info) {
                             return std::string(info.param.CaseName);
                         });

// ---- Dir2Fat ----------------------------------------------------------------

TEST_F(MachineChecksInDosBox, Dir2FatInMemoryStopsTheRunWithExitCodeOneBeforeTheReportIsOpened) {
    FixtureRun run = RunTubranWithFixtures({.Before = {PlantCommand('D')},
                                            .CommandTail = " /NOWR /REPORT C:\\",
                                            .After = {"E:\\PEEK.COM"}});
    ASSERT_TRUE(run.Run.Ran) << run.Run.Diagnostics;
    EXPECT_EQ(run.Run.ExitCode, 1);
    EXPECT_EQ(ScreenRowsFrom(run.Run.Screen, MemoryScanRow),
              ExpectedRowsFrom(MemoryScanRow, {MemoryProgressRow, "Dir2Fat vírus", "", "", "", Dir2FatStop}));
    EXPECT_EQ(run.DriveDFiles.size(), 1u) << "a report file beside the program";
    EXPECT_EQ(run.DriveDFiles.count("TUBRAN.COM"), 1u);
    EXPECT_TRUE(run.DriveCFiles.empty());
    EXPECT_TRUE(run.PlantedBlock == BlockWithPattern(Dir2FatPattern)) << "the flag-only pattern was written to";
}

// ---- Clean memory and the scan's duration -------------------------------------

TEST_F(MachineChecksInDosBox, CleanMemoryEndsTheScanWithOkAboveTheScanWindow) {
    FixtureRun run = RunTubranWithFixtures({.CommandTail = " C:\\"});
    ASSERT_TRUE(run.Run.Ran) << run.Run.Diagnostics;
    EXPECT_EQ(run.Run.ExitCode, 0);
    EXPECT_EQ(ScreenRowsFrom(run.Run.Screen, MemoryScanRow),
              ExpectedRowsFrom(MemoryScanRow, {MemoryProgressRow, MemoryVerdict, "", PathTotalsOfAnEmptyDrive}));
    EXPECT_TRUE(run.DriveCFiles.empty()) << "a clean bait was left behind";
}

// Without bait tests the run still takes back two rows: the verdict row
// and the progress row above it, so nothing of the memory scan is left.
TEST_F(MachineChecksInDosBox, NoWriteTestTakesBackTheMemoryScanRowsFromTheFinalScreen) {
    FixtureRun run = RunTubranWithFixtures({.CommandTail = " /NOWR C:\\"});
    ASSERT_TRUE(run.Run.Ran) << run.Run.Diagnostics;
    EXPECT_EQ(run.Run.ExitCode, 0);
    EXPECT_EQ(ScreenRowsFrom(run.Run.Screen, MemoryScanRow),
              ExpectedRowsFrom(MemoryScanRow, {"", "", "", PathTotalsOfAnEmptyDrive}));
}

// The memory scan's duration at the harness's fixed cycles: a run with the
// scan against one with /NOMEM, which instead waits one second after its
// warning.  Recorded as a figure in the test's output and properties, never
// judged: a loaded host stretches it.  Both runs must have gone to their
// normal end for the figure to mean anything.
TEST_F(MachineChecksInDosBox, MemoryScanDurationAtTheFixedCyclesIsRecorded) {
    constexpr double NoMemoryWarningSeconds = 1.0;
    FixtureRun withScan = RunTubranWithFixtures({.CommandTail = " /NOWR C:\\"});
    FixtureRun withoutScan = RunTubranWithFixtures({.CommandTail = " /NOWR /NOMEM C:\\"});
    ASSERT_TRUE(withScan.Run.Ran) << withScan.Run.Diagnostics;
    ASSERT_TRUE(withoutScan.Run.Ran) << withoutScan.Run.Diagnostics;
    EXPECT_EQ(withScan.Run.ExitCode, 0);
    EXPECT_EQ(withoutScan.Run.ExitCode, 0);
    double scanSeconds = withScan.Seconds - withoutScan.Seconds + NoMemoryWarningSeconds;
    char text[160];
    std::snprintf(text, sizeof text, "run with the memory scan %.2f s, with /NOMEM %.2f s: the scan of 640 KB %.2f s",
                  withScan.Seconds, withoutScan.Seconds, scanSeconds);
    std::printf("[ DOSBox   ] %s\n", text);
    RecordProperty("MemoryScanSeconds", std::to_string(scanSeconds));
    RecordProperty("RunWithMemoryScanSeconds", std::to_string(withScan.Seconds));
    RecordProperty("RunWithoutMemoryScanSeconds", std::to_string(withoutScan.Seconds));
}

// ---- Bait tests against INFECTOR ----------------------------------------------

// The bait as the program writes it, built here from its documented bytes.
[[nodiscard]] std::string ProgramEnding() { return std::string("\xEB\x01\x90\xB4\x4C\xCD\x21", 7); }

[[nodiscard]] std::string ExeBait() {
    std::string bait("MZ\x00\x00\x08\x00\x00\x00\x20\x00\x00\x00\xFF\xFF\x00\x00\x00"
                     "\x00\x00\x00\x00\x00\x00\x00\x22\x00\x00\x00\x01\x00\xFB\x20\x72\x6A",
                     34);
    bait.resize(0x200, '\0');
    bait += ProgramEnding();
    bait.resize(4096, static_cast<char>(NoOperation));
    return bait;
}

[[nodiscard]] std::string ComBait() {
    std::string bait = ProgramEnding();
    bait.resize(4096, static_cast<char>(NoOperation));
    return bait;
}

enum class RunEnd { AtTheExeQuestion, AtTheComQuestion, AfterTheTotals };

struct BaitAnswerCase {
    const char* CaseName;
    const char* Keys;  // typed ahead; once they run out every key read gets Esc
    RunEnd End;
};

void PrintTo(const BaitAnswerCase& answer, std::ostream* stream) { *stream << answer.CaseName; }

class BaitAnswer : public NeedsDosBoxAndFixtures<::testing::TestWithParam<BaitAnswerCase>> {};

// INFECTOR changes both baits.  Each bait is opened twice after its close
// (time stamp, then length), and the tail comes once: 4112 bytes in all.
// Enter at a question goes on, Esc ends the run with exit code 0; the keys
// running out early would answer Esc, so each go-on is proven by the
// question after it.
TEST_P(BaitAnswer, ChangedBaitsAreKeptUnderNewNamesAndTheAnswerDecidesHowFarTheRunGoes) {
    const BaitAnswerCase& answer = GetParam();
    FixtureRun run = RunTubranWithFixtures({.Before = {"E:\\INFECTOR.COM"},
                                            .Keys = TypedKeys(answer.Keys),
                                            .Escape = EscapeWhenKeysRunOut::Yes,
                                            .CommandTail = " /NOMEM C:\\"});
    ASSERT_TRUE(run.Run.Ran) << run.Run.Diagnostics;
    EXPECT_EQ(run.Run.ExitCode, 0);
    std::map<std::string, std::string> expected = {{"SENDTOME.VRS", ExeBait() + InfectorTail}};
    if (answer.End != RunEnd::AtTheExeQuestion) expected["SENDTOME.VIR"] = ComBait() + InfectorTail;
    EXPECT_EQ(run.DriveCFiles, expected);
    const std::string& screen = run.Run.Screen;
    switch (answer.End) {
    case RunEnd::AtTheExeQuestion:
        EXPECT_TRUE(ScreenShows(screen, ExeBaitInfected));
        EXPECT_TRUE(ScreenShows(screen, ExeBaitRenamed));
        EXPECT_TRUE(ScreenShows(screen, GoOnQuestion));
        EXPECT_FALSE(ScreenShows(screen, ComBaitInfected));
        EXPECT_FALSE(ScreenShows(screen, TotalsOfTheTwoKeptBaits));
        break;
    case RunEnd::AtTheComQuestion:
        EXPECT_TRUE(ScreenShows(screen, ExeBaitInfected));
        EXPECT_TRUE(ScreenShows(screen, ComBaitInfected));
        EXPECT_TRUE(ScreenShows(screen, ComBaitRenamed));
        EXPECT_TRUE(ScreenShows(screen, GoOnQuestion));
        EXPECT_FALSE(ScreenShows(screen, TotalsOfTheTwoKeptBaits));
        break;
    case RunEnd::AfterTheTotals:
        // The scan window has covered the bait rows by then.
        EXPECT_TRUE(ScreenShows(screen, TotalsOfTheTwoKeptBaits));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(MachineChecksInDosBox, BaitAnswer,
                         ::testing::Values(BaitAnswerCase{"EnterEnterGoesOnToTheFileScan", "\r\r", RunEnd::AfterTheTotals},
                                           BaitAnswerCase{"EnterThenEscStopsAtTheComBait", "\r", RunEnd::AtTheComQuestion},
                                           BaitAnswerCase{"EscStopsAtTheExeBait", "\x1b", RunEnd::AtTheExeQuestion}),
                         [](const ::testing::TestParamInfo<BaitAnswerCase>& info) {
                             return std::string(info.param.CaseName);
                         });

}  // namespace
