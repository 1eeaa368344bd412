// TUBRAN.COM opens a file to disinfect it denying writes to every other
// program (sharing mode 20h with the access code in AL), which DOS 3 and
// later take, and DOSBox with them.  A DOS that refuses the mode (error 0Ch,
// as DOS 2 does) gets the same opening again without it, and the removal
// goes on as on any DOS.  NOSHARE, a harmless resident fixture of the
// harness, plays that DOS and logs every code it refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dos/DosBoxRun.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ScratchFiles.h"

namespace {

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool IsExeProgram(const ByteString& program) { return program.size() > 1 && program[0] == 'M' && program[1] == 'Z'; }

// Read/write (2) denying writes (20h): once for the removal's own opening,
// once for the opening that puts the date back.
constexpr char kReadWriteDenyingWrites = 0x22;
constexpr size_t kWriteOpeningsPerRemoval = 2;

TEST(SharingInDosBox, ADosThatRefusesTheSharingModeIsAskedAgainWithoutItAndEveryFileIsDisinfected) {
    if (!DosBoxAvailable() || !HostFileExists(TUBRAN_COM_FILE) || !HostFileExists(DosHarnessToolFile("NOSHARE.COM")))
        GTEST_SKIP() << "DOSBox, TUBRAN.COM or NOSHARE.COM missing";
    const std::vector<InfectedSample> samples = EveryRemovableSample();
    ScratchDirectory driveC;
    ScratchDirectory results;
    std::vector<std::string> names;
    for (size_t index = 0; index < samples.size(); ++index) {
        const char* extension = IsExeProgram(samples[index].InfectedSampleBytes) ? ".EXE" : ".COM";
        std::string name = "P" + std::to_string(index) + extension;
        WriteHostFile(driveC / name, Text(samples[index].InfectedSampleBytes));
        names.push_back(name);
    }
    DosBoxRunOptions options;
    options.ProgramFile = TUBRAN_COM_FILE;
    options.ResultsFolder = results.Path();
    options.BeforeCommands = {"E:\\NOSHARE.COM"};
    options.EscapeWhenKeysRunOut = true;
    options.TimeoutSeconds = 180;
    DosBoxRunResult run = RunInDosBox(driveC.Path(), "D:\\TUBRAN.COM C:\\ /KILL /NOMEM /NOWR", {}, options);
    ASSERT_TRUE(run.Ran) << run.Diagnostics;
    EXPECT_EQ(run.ExitCode, 0);
    for (size_t index = 0; index < samples.size(); ++index)
        EXPECT_TRUE(ReadHostFile(driveC / names[index]) == Text(samples[index].InfectedSampleClean))
            << samples[index].InfectedSampleVirus << " in " << names[index] << " was not disinfected";
    EXPECT_EQ(ReadHostFile(results / "SHARING.LOG"),
              std::string(kWriteOpeningsPerRemoval * samples.size(), kReadWriteDenyingWrites));
}

}  // namespace
