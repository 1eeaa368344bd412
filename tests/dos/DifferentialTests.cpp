// The same fixture tree and the same words through both builds: the host
// build over directories and TUBRAN.COM in DOSBox must leave the same final
// screen, the same report file, the same changed files and the same exit
// code.  The same holds for a disk image of a tree, mapped by the host
// build and mounted by DOSBox's IMGMOUNT, as far as both can write it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "tests/dos/DosBoxRun.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/DiskImages.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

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

// ---- disk images ---------------------------------------------------------
// The same image, one copy for each build: TUBRAN.COM in DOSBox over the
// drive IMGMOUNT makes of it, the host build over --floppy/--drive X=IMAGE.
// The other drives are as in the runs above: C: an empty folder unless
// the image is C:, D: the program's.

struct ImageDrive {
    char ImageDriveLetter;
    DosBoxMedium ImageDriveMedium;
};

// The image of the tree that `build` makes, on the drive's medium: a
// diskette, a hard disk of one FAT16 partition, a CD.
bool MakeImageOf(const TreeBuilder& build, DosBoxMedium medium, const ScratchDirectory& scratch,
                 const std::string& image) {
    build(scratch / "tree");
    switch (medium) {
    case DosBoxMedium::Floppy: return MakeFloppyImageOf(scratch / "tree", image);
    case DosBoxMedium::HardDisk: return MakeHardDiskImageOf({{scratch / "tree", FatBits::Sixteen, 16384}}, image);
    case DosBoxMedium::Cd: return MakeCdImageOf(scratch / "tree", image);
    }
    return false;
}

struct ImageBuildResult {
    BuildResult ImageBuildResultRun;
    std::string ImageBuildResultImage;  // the image file after the run
};

ImageBuildResult RunHostOverImage(const std::string& original, const ImageDrive& drive, const std::string& commandTail) {
    ScratchDirectory driveC;
    ScratchDirectory program;
    std::string image = program / "IMAGE.BIN";
    WriteHostFile(image, ReadHostFile(original));
    std::string mapping = std::string(1, drive.ImageDriveLetter) + "=" + image;
    std::vector<std::string> arguments{"--no-wait", "--sorted", "--drive", "D=" + program.Path(), "--program",
                                       "D:\\TUBRAN.COM", "--screen-dump", program / "SCREEN.BIN"};
    if (drive.ImageDriveLetter != 'C') arguments.insert(arguments.end(), {"--drive", "C=" + driveC.Path()});
    arguments.insert(arguments.end(),
                     {drive.ImageDriveMedium == DosBoxMedium::Floppy ? "--floppy" : "--drive", mapping, "--"});
    for (const std::string& word : Words(commandTail)) arguments.push_back(word);
    TubranRun run = RunTubran(arguments, program.Path());
    ImageBuildResult result;
    result.ImageBuildResultRun.BuildResultExitCode = run.TubranRunExitCode;
    result.ImageBuildResultRun.BuildResultScreen = ReadHostFile(program / "SCREEN.BIN");
    result.ImageBuildResultRun.BuildResultReport = ReadHostFile(program / "TUBRAN.BAJ");
    result.ImageBuildResultImage = ReadHostFile(image);
    return result;
}

ImageBuildResult RunDosOverImage(const std::string& original, const ImageDrive& drive, const std::string& commandTail) {
    ScratchDirectory driveC;
    ScratchDirectory program;
    ScratchDirectory images;
    std::string image = images / "IMAGE.BIN";
    WriteHostFile(image, ReadHostFile(original));
    DosBoxRunOptions options;
    options.Images = {{drive.ImageDriveLetter, drive.ImageDriveMedium, image}};
    options.ProgramFile = TUBRAN_COM_FILE;
    options.DriveDFolder = program.Path();
    options.EscapeWhenKeysRunOut = true;
    options.TimeoutSeconds = 180;
    DosBoxRunResult run = RunInDosBox(drive.ImageDriveLetter == 'C' ? "" : driveC.Path(), "D:\\TUBRAN.COM" + commandTail,
                                      {}, options);
    EXPECT_TRUE(run.Ran) << run.Diagnostics;
    ImageBuildResult result;
    result.ImageBuildResultRun.BuildResultExitCode = run.ExitCode;
    result.ImageBuildResultRun.BuildResultScreen = run.Screen;
    result.ImageBuildResultRun.BuildResultReport = ReadHostFile(program / "TUBRAN.BAJ");
    result.ImageBuildResultImage = ReadHostFile(image);
    return result;
}

void ExpectSameRuns(const BuildResult& dos, const BuildResult& host) {
    EXPECT_EQ(dos.BuildResultExitCode, host.BuildResultExitCode);
    EXPECT_EQ(ScreenText(dos.BuildResultScreen), ScreenText(host.BuildResultScreen));
    EXPECT_TRUE(dos.BuildResultScreen == host.BuildResultScreen) << "the screens' attributes differ";
    EXPECT_EQ(dos.BuildResultReport, host.BuildResultReport);
}

// Both builds over the same image: the same screen, report and exit code,
// and neither changes the image.
void ExpectSameOnBothBuildsOverImage(const TreeBuilder& build, const ImageDrive& drive, const std::string& commandTail) {
    if (!DosBoxAvailable() || !HostFileExists(TUBRAN_COM_FILE)) GTEST_SKIP() << "DOSBox or TUBRAN.COM missing";
    ScratchDirectory scratch;
    std::string original = scratch / "original.img";
    ASSERT_TRUE(MakeImageOf(build, drive.ImageDriveMedium, scratch, original));
    ImageBuildResult host = RunHostOverImage(original, drive, commandTail);
    ImageBuildResult dos = RunDosOverImage(original, drive, commandTail);
    ExpectSameRuns(dos.ImageBuildResultRun, host.ImageBuildResultRun);
    EXPECT_TRUE(host.ImageBuildResultImage == ReadHostFile(original)) << "the host build changed the image";
    EXPECT_TRUE(dos.ImageBuildResultImage == ReadHostFile(original)) << "TUBRAN.COM changed the image";
}

const ImageDrive kDisketteInA{'A', DosBoxMedium::Floppy};
const ImageDrive kHardDiskC{'C', DosBoxMedium::HardDisk};
const ImageDrive kCdInF{'F', DosBoxMedium::Cd};

TEST(Differential, InfectedDisketteImageReported) {
    ExpectSameOnBothBuildsOverImage(InfectedTree, kDisketteInA, " A:\\ /REPORT /NOMEM /NOWR");
}

TEST(Differential, InfectedHardDiskImageReportedFromItsRoot) {
    ExpectSameOnBothBuildsOverImage(InfectedTree, kHardDiskC, " C: /REPORT /NOMEM /NOWR");
}

TEST(Differential, InfectedCdImageReported) {
    ExpectSameOnBothBuildsOverImage(InfectedTree, kCdInF, " F:\\ /REPORT /NOMEM /NOWR");
}

// Long names on a CD live in Rock Ridge and Joliet records beside the
// ISO 9660 ones; DOS reads only these, cut to 8.3 by the CD's maker.
void TreeOfLongNames(const std::string& folder) {
    MakeHostDirectory(folder + "/Long Directory Name");
    WriteSample(folder + "/Long Program Name.com", InfectWithJesus(CleanComProgram(4000, 60)).InfectedSampleBytes);
    WriteSample(folder + "/lower.com", InfectWithComCom(CleanComProgram(5000, 61)).InfectedSampleBytes);
    WriteSample(folder + "/Long Directory Name/inner.exe", InfectWithLegozz(CleanExeProgram(20000, 62)).InfectedSampleBytes);
}

TEST(Differential, CdImageWithLongNamesReportedByItsIso9660Names) {
    if (!DosBoxAvailable() || !HostFileExists(TUBRAN_COM_FILE)) GTEST_SKIP() << "DOSBox or TUBRAN.COM missing";
    ScratchDirectory scratch;
    TreeOfLongNames(scratch / "tree");
    std::string original = scratch / "original.iso";
    ASSERT_TRUE(MakeCdImageOf(scratch / "tree", original, CdNames::WithRockRidgeAndJoliet));
    const std::string words = " F:\\ /REPORT /NOMEM /NOWR";
    ImageBuildResult host = RunHostOverImage(original, kCdInF, words);
    ImageBuildResult dos = RunDosOverImage(original, kCdInF, words);
    ExpectSameRuns(dos.ImageBuildResultRun, host.ImageBuildResultRun);
    EXPECT_NE(host.ImageBuildResultRun.BuildResultReport.find("F:\\LONG_DIR\\INNER.EXE\r\n"), std::string::npos);
}

// What a diskette's directory holds besides plain 8.3 entries: long names
// (DOS sees their short aliases), a name stored in lower case, hidden,
// system and read-only programs, an empty one, a hidden directory, the
// volume label, and the entry of a deleted infected program.
void DisketteOfManyEntries(const std::string& folder) {
    MakeHostDirectory(folder + "/HIDDIR");
    WriteSample(folder + "/Long Program Name.com", InfectWithJesus(CleanComProgram(4000, 53)).InfectedSampleBytes);
    WriteSample(folder + "/lower.com", InfectWithAntiWin(CleanComProgram(3000, 54)).InfectedSampleBytes);
    WriteSample(folder + "/HIDDEN.COM", InfectWithComCom(CleanComProgram(5000, 55)).InfectedSampleBytes);
    WriteSample(folder + "/SYSTEM.EXE", InfectWithPifPaf(CleanExeProgram(20000, 56)).InfectedSampleBytes);
    WriteSample(folder + "/READONLY.COM", InfectWithAndromeda(CleanComProgram(2000, 57)).InfectedSampleBytes);
    WriteSample(folder + "/DELETED.COM", InfectWithJesus(CleanComProgram(3000, 58)).InfectedSampleBytes);
    WriteSample(folder + "/HIDDIR/INSIDE.COM", InfectWithJesus(CleanComProgram(3000, 59)).InfectedSampleBytes);
    WriteHostFile(folder + "/EMPTY.COM", "");
}

TEST(Differential, DisketteImageOfLongNamesAttributesAndADeletedEntryReported) {
    if (!DosBoxAvailable() || !HostFileExists(TUBRAN_COM_FILE)) GTEST_SKIP() << "DOSBox or TUBRAN.COM missing";
    ScratchDirectory scratch;
    std::string original = scratch / "original.img";
    ASSERT_TRUE(MakeImageOf(DisketteOfManyEntries, DosBoxMedium::Floppy, scratch, original));
    ASSERT_TRUE(SetFatAttributes(original, "HIDDEN.COM", {"+h"}));
    ASSERT_TRUE(SetFatAttributes(original, "SYSTEM.EXE", {"+s", "+h"}));
    ASSERT_TRUE(SetFatAttributes(original, "READONLY.COM", {"+r"}));
    ASSERT_TRUE(SetFatAttributes(original, "HIDDIR", {"+h"}));
    ASSERT_TRUE(DeleteFromFatImage(original, "DELETED.COM"));
    for (const char* words : {" A:\\ /REPORT /NOMEM /NOWR", " A:\\ /ALL /REPORT /NOMEM /NOWR"}) {
        SCOPED_TRACE(words);
        ImageBuildResult host = RunHostOverImage(original, kDisketteInA, words);
        ImageBuildResult dos = RunDosOverImage(original, kDisketteInA, words);
        ExpectSameRuns(dos.ImageBuildResultRun, host.ImageBuildResultRun);
        EXPECT_NE(host.ImageBuildResultRun.BuildResultReport.find("A:\\LONGPR~1.COM\r\n"), std::string::npos);
    }
}

// IMGMOUNT leaves an image writable (see the harness's tests), so under
// /KILL TUBRAN.COM gets as far as writing each program's clean start.
// DOSBox 0.74's FAT driver then takes the write of no bytes that cuts the
// virus off for nothing to do and answers success; the seek to the end
// that follows finds the infected length, so the cut failed, the examined
// start goes back, and the program is byte for byte what it was: it says
// " Nem tudom írni a file-t!!!" of each program.  The host build writes
// the image as DOS writes a disk that takes the cut: each program comes
// out of the image, read back by mtools, byte for byte as the same removal
// leaves it on a host directory, and fsck.fat finds the image sound.
TEST(Differential, InfectedDisketteImageWithKillIsDisinfectedByTheHostBuildAsAHostDirectoryIs) {
    if (!DosBoxAvailable() || !HostFileExists(TUBRAN_COM_FILE)) GTEST_SKIP() << "DOSBox or TUBRAN.COM missing";
    ScratchDirectory scratch;
    std::string original = scratch / "original.img";
    ASSERT_TRUE(MakeImageOf(InfectedTree, DosBoxMedium::Floppy, scratch, original));
    const std::map<std::string, std::string> originals = FilesBelow(scratch / "tree");
    auto count = [](const std::string& text, const std::string& part) {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    };
    auto filesOf = [](const std::string& image, ScratchDirectory& out) {
        WriteHostFile(out / "checked.img", image);
        TubranRun checked = RunCommand({"fsck.fat", "-n", out / "checked.img"}, out.Path());
        EXPECT_EQ(checked.TubranRunExitCode, 0) << checked.TubranRunOutput << checked.TubranRunErrors;
        EXPECT_TRUE(CopyFatImageOut(out / "checked.img", out / "files"));
        return FilesBelow(out / "files");
    };
    for (const char* words : {" /KILL /REPORT /NOMEM /NOWR", " /KILL /NOMEM /NOWR"}) {
        SCOPED_TRACE(words);
        bool reported = std::string(words).find("/REPORT") != std::string::npos;
        ImageBuildResult host = RunHostOverImage(original, kDisketteInA, std::string(" A:\\") + words);
        ImageBuildResult dos = RunDosOverImage(original, kDisketteInA, std::string(" A:\\") + words);
        BuildResult directory = RunHost(InfectedTree, std::string(" C:\\") + words, "", Diskette::None, nullptr);

        const std::string& hostShown = reported ? host.ImageBuildResultRun.BuildResultReport
                                                : ScreenText(host.ImageBuildResultRun.BuildResultScreen);
        EXPECT_EQ(count(hostShown, Cp437("kiirtva...")), 7u) << hostShown;
        EXPECT_EQ(host.ImageBuildResultRun.BuildResultExitCode, directory.BuildResultExitCode);
        ScratchDirectory hostOut;
        std::map<std::string, std::string> fromHost = filesOf(host.ImageBuildResultImage, hostOut);
        EXPECT_EQ(fromHost.size(), directory.BuildResultFiles.size());
        for (const auto& [path, bytes] : directory.BuildResultFiles) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(fromHost[path] == bytes) << "the image's program differs from the host directory's";
        }

        const std::string& dosShown = reported ? dos.ImageBuildResultRun.BuildResultReport
                                               : ScreenText(dos.ImageBuildResultRun.BuildResultScreen);
        EXPECT_EQ(count(dosShown, Cp437("Nem tudom írni a file-t!!!")), 7u) << dosShown;
        EXPECT_EQ(count(dosShown, Cp437("kiirtva...")), 0u) << dosShown;
        ScratchDirectory dosOut;
        std::map<std::string, std::string> fromDos = filesOf(dos.ImageBuildResultImage, dosOut);
        EXPECT_EQ(fromDos.size(), originals.size());
        for (const auto& [path, bytes] : originals) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(fromDos[path] == bytes) << "TUBRAN.COM left the program changed";
        }
    }
}

// A CD is read-only on DOS as well, so under /KILL both builds refuse the
// same writes and print the same report.  DOS's CD drive (MSCDEX, and
// DOSBox's IMGMOUNT -t iso) refuses setting a file's attributes even to the
// ones it has, so after each " Nem tudom írni a file-t!!!" both add
// "  A file dátumát vagy attribútumait nem tudtam visszaállítani.".
TEST(Differential, InfectedCdImageWithKillIsWrittenByNeitherBuild) {
    ExpectSameOnBothBuildsOverImage(InfectedTree, kCdInF, " F:\\ /KILL /REPORT /NOMEM /NOWR");
}

}  // namespace
