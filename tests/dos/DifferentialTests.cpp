// The same fixture tree and the same words through both builds: the host
// build over directories and TUBRAN.COM in DOSBox must leave the same final
// screen, the same report file, the same changed files and the same exit
// code.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "tests/dos/DosBoxRun.h"
#include "tests/endtoend/EndToEnd.h"
#include "tests/fixtures/InfectedSamples.h"

namespace {

using TreeBuilder = std::function<void(const std::string& folder)>;

struct BuildResult {
    int BuildResultExitCode = -1;
    std::string BuildResultScreen;
    std::string BuildResultReport;
    std::map<std::string, std::string> BuildResultFiles;
};

std::vector<std::string> Words(const std::string& commandTail) {
    std::istringstream stream(commandTail);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

// Every file below `folder`, by its path relative to it.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), folder).string()] = ReadHostFile(entry.path().string());
    return files;
}

// With a diskette tree, drive A: is a removable drive holding it.
enum class Diskette { None, InDriveA };

BuildResult RunHost(const TreeBuilder& build, const std::string& commandTail, const std::string& keys,
                    Diskette diskette, const TreeBuilder& driveDTree) {
    ScratchDirectory drive;
    ScratchDirectory program;
    ScratchDirectory floppy;
    build(drive.Path());
    if (driveDTree) driveDTree(program.Path());
    // DOSBox lists a mounted directory sorted by name.
    std::vector<std::string> arguments{"--no-wait", "--sorted", "--drive", "C=" + drive.Path(), "--drive", "D=" + program.Path(),
                                       "--program", "D:\\TUBRAN.COM", "--screen-dump", program / "SCREEN.BIN"};
    if (diskette == Diskette::InDriveA) {
        build(floppy.Path());
        arguments.insert(arguments.end(), {"--floppy", "A=" + floppy.Path()});
    }
    arguments.push_back("--");
    for (const std::string& word : Words(commandTail)) arguments.push_back(word);
    TubranRun run = RunTubran(arguments, drive.Path(), keys);
    BuildResult result;
    result.BuildResultExitCode = run.TubranRunExitCode;
    result.BuildResultScreen = ReadHostFile(program / "SCREEN.BIN");
    result.BuildResultReport = ReadHostFile(program / "TUBRAN.BAJ");
    result.BuildResultFiles = FilesBelow(drive.Path());
    return result;
}

BuildResult RunDos(const TreeBuilder& build, const std::string& commandTail, const std::string& keys,
                   Diskette diskette, const TreeBuilder& driveDTree) {
    ScratchDirectory drive;
    ScratchDirectory program;
    ScratchDirectory floppy;
    build(drive.Path());
    if (driveDTree) driveDTree(program.Path());
    DosBoxRunOptions options;
    if (diskette == Diskette::InDriveA) {
        build(floppy.Path());
        options.FloppyAFolder = floppy.Path();
    }
    options.ProgramFile = TUBRAN_COM_FILE;
    options.DriveDFolder = program.Path();
    options.EscapeWhenKeysRunOut = true;
    options.TimeoutSeconds = 180;
    DosBoxRunResult run = RunInDosBox(drive.Path(), "D:\\TUBRAN.COM" + commandTail, TypedKeys(keys), options);
    EXPECT_TRUE(run.Ran) << run.Diagnostics;
    BuildResult result;
    result.BuildResultExitCode = run.ExitCode;
    result.BuildResultScreen = run.Screen;
    result.BuildResultReport = ReadHostFile(program / "TUBRAN.BAJ");
    result.BuildResultFiles = FilesBelow(drive.Path());
    return result;
}

std::string ScreenText(const std::string& screen) {
    std::string text;
    for (int row = 1; row <= 25; ++row) text += DumpRow(screen, row) + "\n";
    return text;
}

// `driveDTree`, when given, is built into drive D:, the program's drive.
void ExpectSameOnBothBuilds(const TreeBuilder& build, const std::string& commandTail, const std::string& keys = "",
                            Diskette diskette = Diskette::None, const TreeBuilder& driveDTree = {}) {
    if (!DosBoxAvailable() || !HostFileExists(TUBRAN_COM_FILE)) GTEST_SKIP() << "DOSBox or TUBRAN.COM missing";
    BuildResult host = RunHost(build, commandTail, keys, diskette, driveDTree);
    BuildResult dos = RunDos(build, commandTail, keys, diskette, driveDTree);
    EXPECT_EQ(dos.BuildResultExitCode, host.BuildResultExitCode);
    EXPECT_EQ(ScreenText(dos.BuildResultScreen), ScreenText(host.BuildResultScreen));
    // The characters matched above; the whole dump holds the attributes too.
    EXPECT_TRUE(dos.BuildResultScreen == host.BuildResultScreen) << "the screens' attributes differ";
    EXPECT_EQ(dos.BuildResultReport, host.BuildResultReport);
    EXPECT_EQ(dos.BuildResultFiles, host.BuildResultFiles);
}

void EmptyTree(const std::string&) {}

void WriteSample(const std::string& path, const ByteString& bytes) {
    WriteHostFile(path, std::string(bytes.begin(), bytes.end()));
}

// Clean and infected programs, other files, and a few directories.
void InfectedTree(const std::string& folder) {
    MakeHostDirectory(folder + "/GAMES");
    MakeHostDirectory(folder + "/DOS/OLD");
    WriteSample(folder + "/GAMES/TETRIS.COM", InfectWithJesus(CleanComProgram(4000, 41)).InfectedSampleBytes);
    WriteSample(folder + "/GAMES/CHESS.EXE", InfectWithPifPaf(CleanExeProgram(30000, 42)).InfectedSampleBytes);
    WriteSample(folder + "/GAMES/SNAKE.COM", CleanComProgram(3000, 43));
    WriteSample(folder + "/DOS/EDIT.COM", InfectWithComCom(CleanComProgram(5000, 44)).InfectedSampleBytes);
    WriteSample(folder + "/DOS/MORE.COM", InfectWithAndromeda(CleanComProgram(2000, 45)).InfectedSampleBytes);
    WriteSample(folder + "/DOS/OLD/PACK.EXE", InfectWithLegozz(CleanExeProgram(20000, 46)).InfectedSampleBytes);
    WriteSample(folder + "/DOS/OLD/LIST.COM", InfectWithLegozz(CleanComProgram(2500, 47)).InfectedSampleBytes);
    WriteSample(folder + "/DOS/OLD/VIEW.COM", InfectWithAntiWin(CleanComProgram(6000, 48)).InfectedSampleBytes);
    WriteHostFile(folder + "/README.TXT", "Olvass el!\r\n");
}

void NotesTree(const std::string& folder) {
    MakeHostDirectory(folder + "/ARC");
    WriteSample(folder + "/ARC/A.ZIP", ProgramImage::Plain({'P', 'K', 3, 4}, 900).Bytes());
    WriteSample(folder + "/ARC/B.ARJ", ProgramImage::Plain({0x60, 0xEA}, 900).Bytes());
    ProgramImage packed = ProgramImage::Exe(ExeSignature::MZ, 2, 0, 0x40, 2000);
    packed.Put(0x1E, {'P', 'K'}).PutWord(0x1A, 1);
    WriteSample(folder + "/ARC/PACKED.EXE", packed.Bytes());
    ProgramImage suspicious = ProgramImage::ComWithNearJump(100, 900);
    suspicious.PutAtEntry(4, HexBytes("E8 00 00 5B"));
    WriteSample(folder + "/ARC/ODD.COM", suspicious.Bytes());
    WriteSample(folder + "/ARC/SHORT.COM", ByteString(20, 0x90));
    WriteSample(folder + "/WIN.COM", DamageWinCom(ProgramImage::Plain({0x90}, 3000).Bytes()).InfectedSampleBytes);
}

TEST(Differential, HelpPagesWithAKeyTypedAhead) { ExpectSameOnBothBuilds(EmptyTree, " /?", "x"); }

TEST(Differential, StoryPages) { ExpectSameOnBothBuilds(EmptyTree, " /STORY"); }

TEST(Differential, PathThatCannotBeEnteredWithItsReport) {
    ExpectSameOnBothBuilds(EmptyTree, " C:\\NOPE /REPORT /NOMEM /NOWR");
}

TEST(Differential, CleanDriveWithEveryMachineCheck) { ExpectSameOnBothBuilds(EmptyTree, ""); }

TEST(Differential, InfectedTreeReportedWithoutKill) {
    ExpectSameOnBothBuilds(InfectedTree, " C:\\ /REPORT /NOMEM /NOWR");
}

TEST(Differential, InfectedTreeDisinfectedOnTheScreen) { ExpectSameOnBothBuilds(InfectedTree, " C:\\ /KILL /NOMEM /NOWR"); }

TEST(Differential, InfectedTreeDisinfectedWithReport) {
    ExpectSameOnBothBuilds(InfectedTree, " C: /KILL /REPORT /NOMEM /NOWR /MEMTOP=512");
}

// One file to a directory: the two builds may list a directory in
// different orders.
void DisketteTree(const std::string& folder) {
    MakeHostDirectory(folder + "/GAMES");
    WriteSample(folder + "/GAMES/TETRIS.COM", InfectWithJesus(CleanComProgram(4000, 51)).InfectedSampleBytes);
    WriteHostFile(folder + "/README.TXT", "Olvass el!\r\n");
}

TEST(Differential, RemovableDriveScannedAgainForAnotherDiskette) {
    // Space scans A: once more, Esc ends the drive loop; C: and D: are
    // fixed drives and not scanned.
    ExpectSameOnBothBuilds(DisketteTree, " /REM /MANY /KILL /REPORT /NOMEM /NOWR", " \x1b", Diskette::InDriveA);
}

void SubdirectoryTree(const std::string& folder) {
    MakeHostDirectory(folder + "/SUB");
    WriteSample(folder + "/SUB/TETRIS.COM", InfectWithJesus(CleanComProgram(4000, 52)).InfectedSampleBytes);
}

// With C: current, "D:SUB" is D:\SUB taken from where D: stands, its root:
// the path test must leave D: there, or the walk looks in D:\SUB\SUB.
TEST(Differential, RelativePathOnAnotherDrive) {
    ExpectSameOnBothBuilds(EmptyTree, " D:SUB /NOMEM /NOWR", "", Diskette::None, SubdirectoryTree);
}

TEST(Differential, NotesHeuristicAndSampleCopies) {
    ExpectSameOnBothBuilds(NotesTree, " C:\\ /ALL /PAK /TALK /FIND /MAIL /KILL /NOMEM /NOWR");
}

}  // namespace
