// The machine checks of the host build over memory images: a dump is
// checked, neutralised and written back.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fixtures/ProgramFixtures.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

// Builds a zero-filled image with the BIOS word for base memory in KB at 0x413, low byte first:
// 640 is 0x280, so 0x80 then 0x02. The size must exceed 0x414. The word stays 640 whatever the
// size is, so a shorter image still claims 640 KB.
std::string Image(size_t size) {
    std::string image(size, '\0');
    image[0x413] = static_cast<char>(640 & 0xFF);
    image[0x414] = static_cast<char>(640 >> 8);
    return image;
}

// Overwrites bytes in place and never lengthens the image, so the caller must leave room for the
// whole pattern after the offset.
void Put(std::string& image, size_t at, const char* hex) {
    ByteString bytes = HexBytes(hex);
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(at));
}

TEST(MachineChecksEndToEnd, ResidentCodeInADumpIsPatchedAndWrittenBack) {
    ScratchDirectory drive;
    std::string image = Image(1 << 20);
    Put(image, 0x51230, "81 FA FF 9F 75 03 EB 1B 90 07 2E 8C");
    WriteHostFile(drive / "memory.bin", image);
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "--memory", drive / "memory.bin",
                               "--memory-out", drive / "after.bin", "/NOWR"},
                              drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0);
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Jesus vírus a memóriában áthidalva..."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Jesus vírus"), lines.end());
    // The expectation starts from the untouched input, so comparing whole files also proves that
    // no byte outside the two patches changed. Each patch is an x86 short jump: EB 64 at 0x512C1
    // lands 0x64 past its own end, at 0x51327.
    std::string expected = image;
    Put(expected, 0x51230 + 0x91, "EB 64");
    Put(expected, 0x51230 + 0x107, "EB 03");
    EXPECT_EQ(ReadHostFile(drive / "after.bin"), expected);
}

TEST(MachineChecksEndToEnd, AShortDumpReadsZeroPastItsEndAndStaysItsLength) {
    ScratchDirectory drive;
    // 300 KB of memory with COMcom at its very end: its first patch word
    // lies inside, the reads past the end give 0.
    std::string image = Image(300 * 1024);
    // The pattern is 12 bytes long, so its last byte is the last byte of the image.
    Put(image, image.size() - 12, "87 F9 00 1E 07 BE F9 00 03 F3 BF 0D");
    WriteHostFile(drive / "memory.bin", image);
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "--memory", drive / "memory.bin",
                               "--memory-out", drive / "after.bin", "/NOWR"},
                              drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0);
    std::string expected = image;
    // This patch lies 300 bytes before the pattern, while the next one turns the pattern's own
    // first two bytes into NOPs.
    Put(expected, image.size() - 12 - 0x12C, "EB 0A");
    Put(expected, image.size() - 12, "90 90");
    // The comparison covers length too, so an output padded to a full megabyte would fail.
    EXPECT_EQ(ReadHostFile(drive / "after.bin"), expected);
}

TEST(MachineChecksEndToEnd, Dir2FatInTheDumpStopsTheRunWithExitCodeOne) {
    ScratchDirectory drive;
    std::string image = Image(1 << 20);
    // Five bytes of the pattern lie below 0x8000 and seven from it on, so a search in blocks
    // ending there must join the two sides.
    Put(image, 0x8000 - 5, "B4 30 E8 24 01 3C 04 19 F6 C6 06 65");
    WriteHostFile(drive / "memory.bin", image);
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "--memory", drive / "memory.bin"},
                              drive.Path());
    EXPECT_EQ(run.TubranRunExitCode, 1);
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    // Guards the index below, which would wrap around with fewer than two lines. The message is
    // next to last because an empty line closes the log.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Nem tudom folytatni a keresést. Először irtsd ki valamivel a D2 vírust!");
    EXPECT_EQ(lines.back(), "");
}

TEST(MachineChecksEndToEnd, VectorsOfTheDumpAreChecked) {
    ScratchDirectory drive;
    std::string image = Image(1 << 20);
    image[0x413] = static_cast<char>(256 & 0xFF);
    image[0x414] = static_cast<char>(256 >> 8);
    // Interrupt vectors take four bytes, offset first, so this one at 0x4C reads 7E80:0000, linear
    // 0x7E800. That is above the 256 KB (0x40000) set just before, but would be below the 640 KB
    // that Image sets.
    Put(image, 0x13 * 4, "00 00 80 7E");
    WriteHostFile(drive / "memory.bin", image);
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "--memory", drive / "memory.bin",
                               "/NOWR", "/NOMEM"},
                              drive.Path());
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Figyelem! Lemezkezelés veszélyben! (?)"), lines.end());
}

TEST(MachineChecksEndToEnd, BaitsGoToTheCurrentDirectoryOfTheCurrentDriveAndCleanOnesAreDeleted) {
    ScratchDirectory drive;
    MakeHostDirectory(drive / "WORK");
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "/NOMEM"}, drive / "WORK");
    EXPECT_EQ(run.TubranRunExitCode, 0);
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    // These lines show that both bait tests ran; the missing files alone would prove nothing,
    // since they would be missing too if no bait had been written.
    EXPECT_NE(std::find(lines.begin(), lines.end(), ".EXE file teszt rendben!"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), ".COM file teszt rendben!"), lines.end());
    EXPECT_FALSE(HostFileExists(drive / "WORK/TST!FIL.EXE"));
    EXPECT_FALSE(HostFileExists(drive / "WORK/USER@EXA.COM"));
}

}  // namespace
