// The self-check of TUBRAN.COM: the built file carries a valid stamp, and
// in DOSBox a changed copy of it warns, waits for a key and scans on.
//
// A changed copy here is the built file with bytes appended, as a virus
// that adds itself to the end leaves it: the copy still runs as built (the
// appended bytes are loaded where .bss lies and cleared at the start).

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/dos/DosBoxRun.h"
#include "tests/fixtures/ProgramStampFixtures.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

constexpr int ExitCodeOfCtrlBreak = 255;
constexpr uint8_t ControlCScanCode = 0x2E;
constexpr uint8_t ControlCCharacter = 0x03;

const char* const WarningRows[] = {
    "Figyelem! A program file-ja megváltozott, valószínűleg vírusos!",
    "Szerezz be egy tiszta példányt, és azzal vizsgálj!",
    "Nyomj egy gombot...",
};
const char* const PathTotalsOfAnEmptyDrive = "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 0, Összesen: 0 file";

std::string ComImage() { return ReadHostFile(TUBRAN_COM_FILE); }

std::string ScreenText(const std::string& screen) {
    std::string text;
    for (int row = 1; row <= 25; ++row) text += DumpRow(screen, row) + "\n";
    return text;
}

bool ScreenHasRow(const std::string& screen, const char* utf8) {
    for (int row = 1; row <= 25; ++row)
        if (DumpRow(screen, row) == Cp437(utf8)) return true;
    return false;
}

TEST(SelfCheckComImage, CarriesAValidStampBehindAShortJump) {
    std::string image = ComImage();
    if (image.empty()) GTEST_SKIP() << "TUBRAN.COM was not built";
    ASSERT_GE(image.size(), 14u);
    EXPECT_EQ(image.substr(0, 6), std::string("\xEB\x0C" "TBR\x1A"));
    StampReading stamp = ReadStamp(image);
    EXPECT_TRUE(stamp.StampReadingMarkPresent);
    EXPECT_EQ(stamp.StampReadingLength, image.size());
    EXPECT_EQ(stamp.StampReadingCrc, stamp.StampReadingWantedCrc);
}

// After the run, E:\KEYSLEFT.TXT says how many keys typed ahead were
// still waiting: 0, 1 or "2+".
const std::vector<std::string> CountKeysLeft = {
    "e:\\readkey.com c",      "if errorlevel 2 goto keysleft2", "if errorlevel 1 goto keysleft1",
    "echo 0> e:\\keysleft.txt", "goto keysleftdone",              ":keysleft2",
    "echo 2+> e:\\keysleft.txt", "goto keysleftdone",             ":keysleft1",
    "echo 1> e:\\keysleft.txt", ":keysleftdone",
};

enum class ProgramCopy { AsBuilt, Changed };

struct SelfCheckRun {
    DosBoxRunResult Run;
    std::string KeysLeft;  // "0", "1" or "2+"
};

class SelfCheckInDosBox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DosBoxAvailable() || !HostFileExists(TUBRAN_COM_FILE)) GTEST_SKIP() << "DOSBox or TUBRAN.COM missing";
    }

    // The copy as D:\TUBRAN.COM, run over an empty C:.
    [[nodiscard]] SelfCheckRun RunCopy(ProgramCopy copy, const std::vector<BiosKey>& keys) {
        ScratchDirectory driveC;
        ScratchDirectory program;
        ScratchDirectory results;
        std::string image = ComImage();
        if (copy == ProgramCopy::Changed) image += "APPENDED-TAIL";
        WriteHostFile(program / "TUBRAN.COM", image);
        DosBoxRunOptions options;
        options.DriveDFolder = program.Path();
        options.ResultsFolder = results.Path();
        options.AfterCommands = CountKeysLeft;
        options.TimeoutSeconds = 180;
        SelfCheckRun run;
        run.Run = RunInDosBox(driveC.Path(), "D:\\TUBRAN.COM /NOMEM /NOWR C:\\", keys, options);
        std::string left = HostFileExists(results / "KEYSLEFT.TXT") ? ReadHostFile(results / "KEYSLEFT.TXT") : "";
        while (!left.empty() && (left.back() == '\n' || left.back() == '\r' || left.back() == ' ')) left.pop_back();
        run.KeysLeft = left;
        return run;
    }
};

// An extended key (F1) and a letter typed ahead: the changed copy's key
// wait takes the first of them, the copy as built waits for nothing; both
// scan on to the totals.
TEST_F(SelfCheckInDosBox, AChangedCopyWarnsTakesOneKeyAndScansOn) {
    const struct {
        ProgramCopy Copy;
        const char* KeysLeft;
    } cases[] = {
        {ProgramCopy::Changed, "1"},
        {ProgramCopy::AsBuilt, "2+"},
    };
    for (const auto& expected : cases) {
        SelfCheckRun run = RunCopy(expected.Copy, {BiosKey::Extended(0x3B), BiosKey::Typed('y')});
        ASSERT_TRUE(run.Run.Ran) << run.Run.Diagnostics;
        EXPECT_EQ(run.Run.ExitCode, 0) << ScreenText(run.Run.Screen);
        EXPECT_TRUE(ScreenHasRow(run.Run.Screen, PathTotalsOfAnEmptyDrive)) << ScreenText(run.Run.Screen);
        // The next stage cleared the warning away.
        EXPECT_FALSE(ScreenHasRow(run.Run.Screen, WarningRows[0])) << ScreenText(run.Run.Screen);
        EXPECT_EQ(run.KeysLeft, expected.KeysLeft) << (expected.Copy == ProgramCopy::Changed ? "changed" : "as built");
    }
}

// Ctrl-Break at the key wait ends the run there, so the warning is still
// on the final screen, in the top rows where the cleared screen put it.
TEST_F(SelfCheckInDosBox, TheWarningIsOnTheScreenWhileTheKeyIsAwaited) {
    SelfCheckRun run = RunCopy(ProgramCopy::Changed, {BiosKey::Exact(ControlCScanCode, ControlCCharacter)});
    ASSERT_TRUE(run.Run.Ran) << run.Run.Diagnostics;
    EXPECT_EQ(run.Run.ExitCode, ExitCodeOfCtrlBreak) << ScreenText(run.Run.Screen);
    for (int row = 1; row <= 3; ++row)
        EXPECT_EQ(DumpRow(run.Run.Screen, row), Cp437(WarningRows[row - 1])) << ScreenText(run.Run.Screen);
}

}  // namespace
