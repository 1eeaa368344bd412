// The interrupt entries of the DOS build (24h critical error, 23h
// Ctrl-Break) in DOSBox.  DOSBox raises neither interrupt, so the test
// programs of tests/dos/programs raise them themselves and report through
// their exit code and a marker file.

#include <gtest/gtest.h>

#include <string>

#include "tests/dos/DosBoxRun.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

#ifdef DOS_TEST_PROGRAMS_FOLDER
const std::string TestProgramsFolder = DOS_TEST_PROGRAMS_FOLDER;
#else
const std::string TestProgramsFolder;  // no DOS build: every case skips
#endif

std::string TestProgramFile(const std::string& name) { return TestProgramsFolder + "/" + name; }

std::string ScreenText(const std::string& screen) {
    std::string text;
    for (int row = 1; row <= 25; ++row) {
        std::string line = DumpRow(screen, row);
        if (!line.empty()) text += line + "\n";
    }
    return text;
}

struct ProgramRun {
    DosBoxRunResult Run;
    std::string Marker;  // D:\RUNEND.TXT after the run, empty when missing
};

// Runs D:\<program> with `commandTail`; D: is a scratch folder read back
// after the run.
ProgramRun RunTestProgram(const std::string& program, const std::string& commandTail,
                          const std::vector<BiosKey>& keys = {}) {
    ScratchDirectory drive;
    ScratchDirectory programFolder;
    DosBoxRunOptions options;
    options.ProgramFile = TestProgramFile(program);
    options.DriveDFolder = programFolder.Path();
    options.TimeoutSeconds = 60;
    ProgramRun result;
    result.Run = RunInDosBox(drive.Path(), "D:\\" + program + commandTail, keys, options);
    const std::string marker = programFolder / "RUNEND.TXT";
    if (HostFileExists(marker)) result.Marker = ReadHostFile(marker);
    return result;
}

class InterruptStubInDosBox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DosBoxAvailable() || TestProgramsFolder.empty() || !HostFileExists(TestProgramFile("CRITENTR.COM")) ||
            !HostFileExists(TestProgramFile("RUNEND.COM")))
            GTEST_SKIP() << "DOSBox or the DOS test programs missing";
    }
};

// Seven answers across DOS versions and accepted-answer flags, raised on a
// foreign stack with every register marked: only AL may change, and the
// routine must run on the program's own segment.  A failure's exit code is
// 20 * case + check (see the program), its screen names the check.
TEST_F(InterruptStubInDosBox, CriticalErrorEntryKeepsEveryRegisterButTheAnswerInAl) {
    ProgramRun run = RunTestProgram("CRITENTR.COM", "");
    ASSERT_TRUE(run.Run.Ran) << run.Run.Diagnostics;
    EXPECT_EQ(run.Run.ExitCode, 0) << ScreenText(run.Run.Screen);
    EXPECT_EQ(ScreenText(run.Run.Screen), "CRITENTR: all checks passed\n");
}

struct RunEndCase {
    const char* RunEndCaseName;
    const char* RunEndCaseCommandTail;
    int RunEndCaseExitCode;
    const char* RunEndCaseMarker;  // exact bytes of D:\RUNEND.TXT
    std::vector<BiosKey> RunEndCaseKeys;
};

// 7 would be the exit code of a run that went on past the interrupt; the
// marker says the closing hook ran once and no step came back after it.
const RunEndCase RunEndCases[] = {
    {"NormalEndRunsTheClosingHookOnce", "", 0, "HOOK 1 AFTER 0\r\n", {}},
    {"LeavingAtCriticalErrorEndsWith255AtTheNextDosCall", " L", 255, "HOOK 1 AFTER 0\r\n", {}},
    {"CtrlBreakEndsWith255AtTheNextScreenWrite", " B", 255, "HOOK 1 AFTER 0\r\n", {}},
    // While a removal holds ends, both wait until it is done.
    {"LeavingAtCriticalErrorWhileHeldEndsWith255AtTheRelease", " l", 255, "HOOK 1 AFTER 3\r\n", {}},
    {"CtrlBreakWhileHeldEndsWith255AtTheRelease", " b", 255, "HOOK 1 AFTER 3\r\n", {}},
    // Ctrl-C at the prompt waits for the answer and the call's return.
    {"CtrlCAtThePromptEndsWith255AtTheFirstWriteAfterIt", " C", 255, "HOOK 1 AFTER 0\r\n",
     {BiosKey::Exact(0x2E, 0x03), BiosKey::Typed('\r')}},
};

void PrintTo(const RunEndCase& runEnd, std::ostream* stream) { *stream << runEnd.RunEndCaseName; }

class RunEndInDosBox : public InterruptStubInDosBox, public ::testing::WithParamInterface<RunEndCase> {};

TEST_P(RunEndInDosBox, EndsWhereTheInterruptAsksWithTheClosingHookRunOnce) {
    const RunEndCase& runEnd = GetParam();
    ProgramRun run = RunTestProgram("RUNEND.COM", runEnd.RunEndCaseCommandTail, runEnd.RunEndCaseKeys);
    ASSERT_TRUE(run.Run.Ran) << run.Run.Diagnostics;
    EXPECT_EQ(run.Run.ExitCode, runEnd.RunEndCaseExitCode);
    EXPECT_EQ(run.Marker, runEnd.RunEndCaseMarker);
}

INSTANTIATE_TEST_SUITE_P(InterruptStub, RunEndInDosBox, ::testing::ValuesIn(RunEndCases),
                         [](const ::testing::TestParamInfo<RunEndCase>& info) {
                             return std::string(info.param.RunEndCaseName);
                         });

}  // namespace
