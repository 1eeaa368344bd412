// FAT images damaged on purpose, under /KILL through the real program.  A
// disk whose chains are not as a sound file system holds them (a loop, a
// cluster in two chains, a length its chain does not reach, a cluster the
// FAT calls free) is written not at all, wherever the damage lies: the
// removal ends with the words of a file that cannot be written, as on a
// disk DOS refuses, and the image keeps every byte, as a change could
// spread the damage to another file (a cluster freed that another chain
// goes on through).  A wrong free count of FAT32's information sector
// harms no file: the disinfection goes ahead and the sector is given the
// FAT's own count, so that fsck.fat finds the disk clean afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

using ContainerTest::FatLayout;

const char* const kCannotWrite = " Nem tudom írni a file-t!!!";
const char* const kUnreadable = "  A file nem olvasható.";
const char* const kReadInPartDamaged = " ** Csak részben olvasható: sérült!";
const uint32_t kStamp = ContainerTest::DosStamp(1994, 3, 15, 11, 16, 32);
// The critical-error prompt's key that lets the call fail, as Ignore does.
const char kSkipKey = ' ';

const InfectedSample& Jesus() {
    static const InfectedSample sample = InfectWithJesus(CleanComProgram(4000, 81));
    return sample;
}
const ByteString& CleanProgram() {
    static const ByteString program = CleanComProgram(3000, 82);
    return program;
}
const ByteString& Levels() {
    static const ByteString levels = ContainerTest::IncompressibleBytes(5000, 83);
    return levels;
}

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The files of every image, by their mtools paths, as they go in: the
// infected program and a clean one in the root, a text and a file of
// several clusters in a subdirectory.
std::vector<ContainerTest::PutFile> ImageFiles() {
    return {{"INFECTED.COM", Jesus().InfectedSampleBytes, kStamp, ""},
            {"OTHER.COM", CleanProgram(), kStamp, ""},
            {"SUB/README.TXT", ByteString{'O', 'l', 'v', 'a', 's', 's', '!', '\r', '\n'}, kStamp, ""},
            {"SUB/LEVEL.DAT", Levels(), kStamp, ""}};
}

uint32_t DoubleWordAt(const ByteString& image, uint64_t at) {
    return static_cast<uint32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16 | image[at + 3] << 24);
}
void PutDoubleWordAt(ByteString& image, uint64_t at, uint32_t value) {
    for (int index = 0; index < 4; ++index) image[at + index] = static_cast<uint8_t>(value >> (8 * index));
}

// ---- damage to a FAT12 diskette ---------------------------------------------

// The 32-byte entry of a file of the diskette ("SUB/LEVEL.DAT" is looked
// up in SUB's first cluster).
uint64_t EntryOf(const ByteString& image, const std::string& fcbName, const std::string& directory = "") {
    FatLayout layout = ContainerTest::LayoutOf(image);
    uint64_t offset = layout.LayoutRootOffset;
    uint32_t entries = layout.LayoutRootEntries;
    if (!directory.empty()) {
        uint64_t sub = ContainerTest::EntryOffsetOf(image, offset, entries, directory);
        uint64_t clusterBytes = uint64_t{layout.LayoutBytesPerSector} * layout.LayoutSectorsPerCluster;
        offset = layout.LayoutClusterOffset + (ContainerTest::StartClusterAt(image, sub) - 2) * clusterBytes;
        entries = static_cast<uint32_t>(clusterBytes / 32);
    }
    uint64_t entry = ContainerTest::EntryOffsetOf(image, offset, entries, fcbName);
    EXPECT_NE(entry, 0u) << fcbName;
    return entry;
}

// The clusters of the chain that starts in an entry, as far as it goes
// without meeting one twice.
std::vector<uint32_t> ChainOf(const ByteString& image, uint64_t entry) {
    FatLayout layout = ContainerTest::LayoutOf(image);
    std::vector<uint32_t> chain;
    for (uint32_t cluster = ContainerTest::StartClusterAt(image, entry);
         cluster >= 2 && cluster < 0xFF8 && std::find(chain.begin(), chain.end(), cluster) == chain.end();
         cluster = ContainerTest::FatEntry(image, layout, cluster))
        chain.push_back(cluster);
    return chain;
}

// A FAT entry changed in both copies, as a disk damaged by a program
// that wrote the FAT (not by a bad sector) holds it.
void SetEntryInEveryFat(ByteString& image, uint32_t cluster, uint32_t value) {
    FatLayout layout = ContainerTest::LayoutOf(image);
    uint64_t copyBytes = (layout.LayoutRootOffset - layout.LayoutFatOffset) / image[16];
    for (uint32_t copy = 0; copy < image[16]; ++copy) {
        FatLayout inCopy = layout;
        inCopy.LayoutFatOffset += copy * copyBytes;
        ContainerTest::SetFatEntry(image, inCopy, cluster, value);
    }
}

void LoopFromLastClusterToFirst(ByteString& image) {
    std::vector<uint32_t> chain = ChainOf(image, EntryOf(image, "INFECTEDCOM"));
    SetEntryInEveryFat(image, chain.back(), chain.front());
}
void LoopInsideChain(ByteString& image) {
    std::vector<uint32_t> chain = ChainOf(image, EntryOf(image, "INFECTEDCOM"));
    SetEntryInEveryFat(image, chain[2], chain[1]);
}
// The infected program's chain goes on, past its last cluster, through
// the whole chain of the clean one: cutting the program would free them.
void InfectedChainRunsIntoOther(ByteString& image) {
    std::vector<uint32_t> infected = ChainOf(image, EntryOf(image, "INFECTEDCOM"));
    std::vector<uint32_t> other = ChainOf(image, EntryOf(image, "OTHER   COM"));
    SetEntryInEveryFat(image, infected.back(), other.front());
}
void InfectedLengthPastChain(ByteString& image) {
    PutDoubleWordAt(image, EntryOf(image, "INFECTEDCOM") + 28, 40000);
}
void OtherLengthPastChain(ByteString& image) { PutDoubleWordAt(image, EntryOf(image, "OTHER   COM") + 28, 40000); }
void InfectedLastClusterFree(ByteString& image) {
    SetEntryInEveryFat(image, ChainOf(image, EntryOf(image, "INFECTEDCOM")).back(), 0);
}
void OtherClusterFree(ByteString& image) { SetEntryInEveryFat(image, ChainOf(image, EntryOf(image, "OTHER   COM"))[2], 0); }
// The subdirectory's one cluster leads back to itself: DOS stops reading
// it at its first slot never used, so the walk sees nothing wrong.
void SubdirectoryLoopsPastItsEnd(ByteString& image) {
    uint32_t sub = ContainerTest::StartClusterAt(image, EntryOf(image, "SUB        "));
    SetEntryInEveryFat(image, sub, sub);
}
// The text's first cluster is the level file's last one.
void TextStartsInLevelFile(ByteString& image) {
    std::vector<uint32_t> levels = ChainOf(image, EntryOf(image, "LEVEL   DAT", "SUB        "));
    ContainerTest::SetStartClusterAt(image, EntryOf(image, "README  TXT", "SUB        "), levels.back());
}

// ---- the information sector of FAT32 ----------------------------------------

constexpr uint64_t kInformationFreeAt = 488;
constexpr uint64_t kInformationNextFreeAt = 492;

uint64_t InformationSectorOffset(const ByteString& image) {
    return uint64_t{static_cast<uint32_t>(image[48] | image[49] << 8)} * 512;
}

std::function<void(ByteString&)> StateInInformationSector(uint32_t freeCount, uint32_t nextFree) {
    return [=](ByteString& image) {
        uint64_t at = InformationSectorOffset(image);
        ASSERT_EQ(std::memcmp(&image[at], "RRaA", 4), 0);
        PutDoubleWordAt(image, at + kInformationFreeAt, freeCount);
        PutDoubleWordAt(image, at + kInformationNextFreeAt, nextFree);
    };
}

// The FAT32 FAT's free entries, and the lowest free cluster.
struct Fat32Free {
    uint32_t FreeCount = 0;
    uint32_t FreeLowest = 0;
};
Fat32Free FreeInFat32(const ByteString& image) {
    uint64_t fat = uint64_t{static_cast<uint32_t>(image[14] | image[15] << 8)} * 512;
    uint64_t sectors = DoubleWordAt(image, 32);
    uint64_t dataStart = fat / 512 + uint64_t{image[16]} * DoubleWordAt(image, 36);
    uint64_t clusters = (sectors - dataStart) / image[13];
    Fat32Free free;
    for (uint32_t cluster = 2; cluster < clusters + 2; ++cluster) {
        if ((DoubleWordAt(image, fat + cluster * 4u) & 0x0FFFFFFF) != 0) continue;
        if (free.FreeCount++ == 0) free.FreeLowest = cluster;
    }
    return free;
}

// ---- the cases ----------------------------------------------------------------

// What becomes of the infected program.
enum class Removal { NotWritten, Unreadable, Removed };

struct HostileImageCase {
    const char* HostileName;
    int HostileFatBits;
    std::function<void(ByteString&)> HostileDamage;
    Removal HostileRemoval;
    bool HostileOtherUnreadable;
    // Whether the walk finds the disk damaged where it reads it.
    bool HostileReadInPart;
    // The files whose own entry or chain is the damage: mtools gives them
    // back as the damage makes them, not as they went in.
    std::vector<std::string> HostileDamagedFiles;
};

// The totals the run ends with, UTF-8.
std::string TotalsLine(const HostileImageCase& test) {
    int infected = test.HostileRemoval == Removal::Unreadable ? 0 : 1;
    int removed = test.HostileRemoval == Removal::Removed ? 1 : 0;
    return "Gyanús: 0, Vírusos: " + std::to_string(infected) + ", Kiirtva: " + std::to_string(removed) +
           ", Ezen a lemezen: 4, Összesen: 4 file";
}

// The report of a run over the disk whose files the walk names from
// `prefix` on ("A:\\", or the image's path in a tree and a backslash).
std::string ExpectedReport(const std::string& words, const std::string& prefix, const HostileImageCase& test) {
    std::string report = Cp437("Ez a Malvord Dorvamantix ver. 3.0914 [6]  által készített riportfile\r\n"
                               "\r\n"
                               "Paraméterek:\r\n"
                               "\r\n") +
                         words + "\r\n\r\n" + prefix + "INFECTED.COM\r\n";
    switch (test.HostileRemoval) {
    case Removal::NotWritten:
        report += Cp437((std::string(Jesus().InfectedSampleFinding) + kCannotWrite).c_str()) + "\r\n";
        break;
    case Removal::Unreadable: report += Cp437(kUnreadable) + "\r\n"; break;
    case Removal::Removed:
        report += Cp437((std::string(Jesus().InfectedSampleFinding) + Jesus().InfectedSampleSuccess).c_str()) + "\r\n";
        break;
    }
    report += prefix + "OTHER.COM\r\n";
    if (test.HostileOtherUnreadable) report += Cp437(kUnreadable) + "\r\n";
    if (test.HostileReadInPart) report += prefix.substr(0, prefix.size() - 1) + "\r\n" + Cp437(kReadInPartDamaged) + "\r\n";
    return report + Cp437(TotalsLine(test).c_str()) + "\r\n";
}

// How the image is met: mapped as a drive, where a read fault goes
// through the critical-error prompt (answered by letting the read fail),
// or in a host directory's tree with --open-archives.
enum class ImageMapping { AsDrive, InTree };

struct HostileRun {
    TubranRun HostileRunResult;
    std::string HostileRunReport;
    // The walk's start, and what the names of the disk's files begin with.
    std::string HostileRunRoot;
    std::string HostileRunPrefix;
};

HostileRun RunKill(const ScratchDirectory& files, const HostileImageCase& test, ImageMapping mapping,
                   const std::string& image) {
    const std::string program = files / "program";
    MakeHostDirectory(program);
    std::filesystem::remove(program + "/TUBRAN.BAJ");
    std::vector<std::string> arguments{"--no-wait", "--drive", "D=" + program, "--program", "D:\\TUBRAN.COM"};
    std::string root;
    std::string prefix;
    std::string keys;
    if (mapping == ImageMapping::AsDrive) {
        const char* letter = test.HostileFatBits == 12 ? "A" : "E";
        arguments.insert(arguments.end(), {test.HostileFatBits == 12 ? "--floppy" : "--drive", letter + ("=" + image)});
        root = letter + std::string(":\\");
        prefix = root;
        int faults = (test.HostileRemoval == Removal::Unreadable ? 1 : 0) + (test.HostileOtherUnreadable ? 1 : 0);
        keys = std::string(static_cast<size_t>(faults), kSkipKey);
    } else {
        arguments.insert(arguments.end(), {"--open-archives", "--drive", "C=" + (files / "tree")});
        root = "C:\\";
        prefix = "C:\\DISKS\\DAMAGED.IMG\\";
    }
    arguments.insert(arguments.end(), {"--", root, "/KILL", "/NOMEM", "/NOWR", "/REPORT"});
    HostileRun run{RunTubran(arguments, program, keys), "", root, prefix};
    run.HostileRunReport = ReadHostFile(program + "/TUBRAN.BAJ");
    return run;
}

// Each case runs with the image as a drive and in a tree, from the image
// as the damage left it.  The run ends normally, with the report a sound
// disk's run would give but for the removal's words and the notes of what
// could not be read.  A disk that is not sound keeps every byte; on the
// one whose information sector alone is wrong the program is disinfected
// and fsck.fat, which found the count wrong before, finds nothing.  On
// every disk mtools gives back each file the damage is not in as it went
// in, the program as the removal leaves it.
TEST(HostileImagesEndToEnd, ADiskThatIsNotSoundIsNeverWrittenAndAWrongFreeCountIsCountedAgain) {
    const Removal notWritten = Removal::NotWritten;
    const HostileImageCase cases[] = {
        {"a loop from the program's last cluster back to its first", 12, LoopFromLastClusterToFirst, notWritten, false,
         false, {"INFECTED.COM"}},
        {"a loop inside the program's chain", 12, LoopInsideChain, Removal::Unreadable, false, true, {"INFECTED.COM"}},
        {"the program's chain running on into the other program's", 12, InfectedChainRunsIntoOther, notWritten, false,
         false, {"INFECTED.COM"}},
        {"the program's length past its chain", 12, InfectedLengthPastChain, Removal::Unreadable, false, true,
         {"INFECTED.COM"}},
        {"the other program's length past its chain", 12, OtherLengthPastChain, notWritten, true, true, {"OTHER.COM"}},
        {"the program's last cluster free in the FAT", 12, InfectedLastClusterFree, notWritten, false, false,
         {"INFECTED.COM"}},
        {"a cluster of the other program free in the FAT", 12, OtherClusterFree, notWritten, true, true, {"OTHER.COM"}},
        {"a subdirectory's chain looping past its last entry", 12, SubdirectoryLoopsPastItsEnd, notWritten, false,
         false, {}},
        {"two files of a subdirectory in one cluster", 12, TextStartsInLevelFile, notWritten, false, false,
         {"SUB/README.TXT"}},
        {"a free count larger than the disk and a next free cluster past it", 32,
         StateInInformationSector(0x7FFFFFF0, 0xFFFFFFF0), Removal::Removed, false, false, {}},
        {"a free count of none and a next free cluster of 1", 32, StateInInformationSector(0, 1), Removal::Removed,
         false, false, {}},
    };
    const std::string words = "/KILL/NOMEM/NOWR/REPORT";
    for (const HostileImageCase& test : cases) {
        HostTest::TestTree tree;
        const ByteString sound = ContainerTest::ReadHostFile(ContainerTest::MakeFatImage(
            tree, "made.img", test.HostileFatBits, test.HostileFatBits == 12 ? 1440 : 34 * 1024, {"SUB"}, ImageFiles()));
        ByteString damaged = sound;
        test.HostileDamage(damaged);
        ASSERT_NE(damaged, sound) << test.HostileName;
        for (ImageMapping mapping : {ImageMapping::AsDrive, ImageMapping::InTree}) {
            SCOPED_TRACE(std::string(test.HostileName) + (mapping == ImageMapping::AsDrive ? ", as a drive" : ", in a tree"));
            ScratchDirectory files;
            const std::string image = mapping == ImageMapping::AsDrive ? files / "damaged.img" : files / "tree/DISKS/DAMAGED.IMG";
            MakeHostDirectory(files / "tree/DISKS");
            ContainerTest::WriteHostFile(image, damaged);
            if (test.HostileFatBits == 32)
                ASSERT_NE(RunCommand({"fsck.fat", "-n", image}, files.Path()).TubranRunExitCode, 0) << "the count was right";

            HostileRun run = RunKill(files, test, mapping, image);
            EXPECT_EQ(run.HostileRunResult.TubranRunExitCode, 0) << run.HostileRunResult.TubranRunErrors;
            EXPECT_EQ(run.HostileRunResult.TubranRunErrors, "");
            EXPECT_EQ(run.HostileRunReport, ExpectedReport(run.HostileRunRoot + words, run.HostileRunPrefix, test));
            std::vector<std::string> lines = LogLines(run.HostileRunResult.TubranRunOutput);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), TotalsLine(test)) << "the run did not reach its totals";

            const ByteString after = ContainerTest::ReadHostFile(image);
            if (test.HostileRemoval != Removal::Removed) {
                EXPECT_TRUE(after == damaged) << "a disk that is not sound was written";
            } else {
                EXPECT_FALSE(after == damaged) << "the program was not written";
                TubranRun checked = RunCommand({"fsck.fat", "-n", image}, files.Path());
                EXPECT_EQ(checked.TubranRunExitCode, 0) << checked.TubranRunOutput;
                Fat32Free free = FreeInFat32(after);
                uint64_t information = InformationSectorOffset(after);
                EXPECT_EQ(DoubleWordAt(after, information + kInformationFreeAt), free.FreeCount);
                EXPECT_EQ(DoubleWordAt(after, information + kInformationNextFreeAt), free.FreeLowest);
            }
            for (const ContainerTest::PutFile& file : ImageFiles()) {
                const std::vector<std::string>& damagedFiles = test.HostileDamagedFiles;
                if (std::find(damagedFiles.begin(), damagedFiles.end(), file.PutPath) != damagedFiles.end()) continue;
                const std::string out = files / "out.bin";
                std::filesystem::remove(out);
                TubranRun copied = RunCommand({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i", image,
                                               "::/" + file.PutPath, out},
                                              files.Path());
                EXPECT_EQ(copied.TubranRunExitCode, 0) << file.PutPath << ": " << copied.TubranRunErrors;
                const ByteString& expected = file.PutPath == "INFECTED.COM" && test.HostileRemoval == Removal::Removed
                                                 ? Jesus().InfectedSampleClean
                                                 : file.PutBytes;
                EXPECT_TRUE(ContainerTest::ReadHostFile(out) == expected) << file.PutPath << " is not as it was";
            }
        }
    }
}

}  // namespace
