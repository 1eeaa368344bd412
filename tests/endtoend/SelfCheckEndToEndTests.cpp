// The self-check of the host build over copies of the built TUBRAN.COM:
// `tubran --program 'A:\TUBRAN.COM'` checks the copy on drive A: as the DOS
// program checks itself, warns when it was changed, waits for a key and
// scans on.

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

const std::vector<std::string> kWarningLines = {
    "Figyelem! A program file-ja megváltozott, valószínűleg vírusos!",
    "Szerezz be egy tiszta példányt, és azzal vizsgálj!",
    "Nyomj egy gombot...",
};
// The scan of A:, which holds the copy and nothing else.
const char* const kTotalsOfTheCopy = "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file";

std::string BuiltProgram() { return ReadHostFile(TUBRAN_COM_FILE); }

std::string WithBytesAt(std::string image, size_t place, const std::string& bytes) {
    image.replace(place, bytes.size(), bytes);
    return image;
}

std::string WithByteFlipped(std::string image, size_t place) {
    image[place] = static_cast<char>(image[place] ^ 0x40);
    return image;
}

enum class ProgramCopy { Absent, Present };

// The line log of a run that checks A:\TUBRAN.COM (`image`, unless absent)
// and scans A:, a key waiting on its input.
TubranRun RunOverCopy(const std::string& image, ProgramCopy copy = ProgramCopy::Present) {
    ScratchDirectory drive;
    if (copy == ProgramCopy::Present) WriteHostFile(drive / "TUBRAN.COM", image);
    TubranRun run = RunTubran({"--no-wait", "--drive", "A=" + drive.Path(), "--program", "A:\\TUBRAN.COM", "--",
                               "/NOMEM", "/NOWR", "A:\\"},
                              drive.Path(), "x");
    if (copy == ProgramCopy::Present) EXPECT_EQ(ReadHostFile(drive / "TUBRAN.COM"), image) << "the copy was written";
    return run;
}

class SelfCheckEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HostFileExists(TUBRAN_COM_FILE)) GTEST_SKIP() << "TUBRAN.COM was not built";
    }
};

TEST_F(SelfCheckEndToEnd, TheBuiltProgramPassesAndTheRunScansItsDrive) {
    TubranRun run = RunOverCopy(BuiltProgram());
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front(), kWarningLines.front());
    EXPECT_EQ(lines.back(), kTotalsOfTheCopy);
}

// A changed copy: the warning comes first, and then the very run that the
// built program gets, to the totals.
TEST_F(SelfCheckEndToEnd, AChangedCopyWarnsThenTheRunGoesOnAsForTheBuiltOne) {
    const std::string built = BuiltProgram();
    const std::vector<std::string> unchangedLines = LogLines(RunOverCopy(built).TubranRunOutput);
    const struct {
        const char* Change;
        std::string Image;
    } cases[] = {
        {"one byte flipped", WithByteFlipped(built, built.size() / 2)},
        {"bytes appended", built + "A TAIL THAT A VIRUS LEAVES"},
        {"first three bytes a jump", WithBytesAt(built, 0, "\xE9\x34\x12")},
        {"stamp record zeroed", WithBytesAt(built, 2, std::string(12, '\0'))},
    };
    for (const auto& change : cases) {
        TubranRun run = RunOverCopy(change.Image);
        EXPECT_EQ(run.TubranRunExitCode, 0) << change.Change << run.TubranRunErrors;
        std::vector<std::string> expected = kWarningLines;
        expected.insert(expected.end(), unchangedLines.begin(), unchangedLines.end());
        EXPECT_EQ(LogLines(run.TubranRunOutput), expected) << change.Change;
        EXPECT_EQ(LogLines(run.TubranRunOutput).back(), kTotalsOfTheCopy) << change.Change;
    }
}

// The same run as over the built program, but for the file it does not
// find on A:.
TEST_F(SelfCheckEndToEnd, NoProgramFileGivesNoWarning) {
    std::vector<std::string> builtLines = LogLines(RunOverCopy(BuiltProgram()).TubranRunOutput);
    TubranRun run = RunOverCopy("", ProgramCopy::Absent);
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    ASSERT_FALSE(lines.empty());
    ASSERT_FALSE(builtLines.empty());
    EXPECT_EQ(lines.back(), "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 0, Összesen: 0 file");
    lines.pop_back();
    builtLines.pop_back();
    EXPECT_EQ(lines, builtLines);
}

}  // namespace
