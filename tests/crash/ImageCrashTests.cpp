// A removal inside a FAT disk image stopped dead after any of its writes
// to the image must leave a disk that DOS can go on with: CHKDSK finds at
// worst clusters that no file owns (lost clusters, or a chain longer than
// its file) or a wrong free count, never a cluster in two chains, a file
// longer than its chain or a damaged directory; and the program in it is
// the infected file as it was, its own start over the dead virus body, or
// the clean program, every other file, name, date, time and attribute as
// it was.
//
// These tests map a FAT12 diskette image, a FAT16 partition behind a
// partition table and a FAT32 volume as drives of the host build, run a
// /KILL removal of each virus in each, and kill it with SIGKILL after each
// of its writes to the image in turn (counted first by a run to the end).
// fsck.fat -n judges the disk, through the first FAT and, where the copies
// differ, through the second; mtools copies the files out.  A second run
// over the killed image must then finish the job as on a host directory.
//
// A killed run leaves the program's date and time as they were but at one
// moment: DOS stamps a written file with the time of its close, and the
// removal puts the old date and time back on a fresh handle after that
// close.  A kill between the two leaves the clean program with the time of
// the close, as a kill on a host directory leaves its file with the time
// of the write.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/CrashCases.h"
#include "tests/crash/SyscallTracer.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/DiskImages.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/ScratchFiles.h"

namespace {

constexpr uint32_t kFat32Kilobytes = 34 * 1024;  // enough clusters for mkfs.fat to make FAT32
constexpr uint32_t kFat16Kilobytes = 16384;
constexpr size_t kSparseBlock = 64 * 1024;

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- the images and their trees ----

enum class ImageLayout { Diskette, Fat16Partition, Fat32Volume };

struct ImageKind {
    std::string ImageKindName;
    ImageLayout ImageKindLayout;
    std::string ImageKindFileName;       // the image's host name, whose writes are counted
    std::string ImageKindProgramFolder;  // where the program lies: "" for the root, or "GAMES/"
};

// The diskette's program lies in the fixed root directory, the others'
// in a subdirectory's clusters.
std::vector<ImageKind> EveryImageKind() {
    return {
        {"Diskette", ImageLayout::Diskette, "FLOPPY.IMG", ""},
        {"Fat16Partition", ImageLayout::Fat16Partition, "HARD16.IMG", "GAMES/"},
        {"Fat32", ImageLayout::Fat32Volume, "FAT32.IMG", "GAMES/"},
    };
}

struct ImageCrashCase {
    ImageKind ImageCrashKind;
    CrashCase ImageCrashCrash;
    std::string ProgramPath() const {
        return ImageCrashKind.ImageKindProgramFolder + ImageCrashCrash.CrashCaseFileName;
    }
};

std::vector<ImageCrashCase> EveryImageCrashCase() {
    std::vector<ImageCrashCase> cases;
    for (const ImageKind& kind : EveryImageKind())
        for (const CrashCase& crash : EveryCrashCase()) cases.push_back({kind, crash});
    return cases;
}

std::string CaseName(const ImageCrashCase& test) {
    return test.ImageCrashKind.ImageKindName + "_" + test.ImageCrashCrash.CrashCaseName;
}

void PrintTo(const ImageCrashCase& test, std::ostream* out) { *out << CaseName(test); }

// A file of the tree beside the program, with its DOS stamp and the
// attributes mattrib gives it.
struct NeighbourFile {
    std::string NeighbourPath;
    std::string NeighbourBytes;
    uint32_t NeighbourStamp;
    std::vector<std::string> NeighbourAttributes;
};

// On the diskette a cluster is a sector, and the FAT12 entry of cluster
// 341 lies across the FAT's first two sectors (its bytes 511 and 512).
constexpr uint32_t kDisketteClusterBytes = 512;
constexpr uint32_t kClusterAcrossFatSectors = 341;
constexpr uint32_t kFirstDataCluster = 2;

// The diskette's files go in from the first cluster on, in falling name
// order: a filler first (its name comes before the program's) takes the
// clusters before the program, so that the FAT12 entry of the program's
// last kept cluster, which the cut marks as the chain's end, is the one
// across two sectors.
uint32_t DisketteFillerClusters(const ImageCrashCase& test) {
    uint32_t kept = static_cast<uint32_t>(
        (test.ImageCrashCrash.CrashCaseSample.InfectedSampleClean.size() + kDisketteClusterBytes - 1) /
        kDisketteClusterBytes);
    return kClusterAcrossFatSectors - kFirstDataCluster + 1 - kept;
}

// A file before the program, one after it in its directory (its clusters
// follow the program's, so that the clusters a cut frees lie between two
// files' chains) and one in a directory of its own; on the diskette the
// filler too.
std::vector<NeighbourFile> NeighboursOf(const ImageCrashCase& test) {
    const std::string& folder = test.ImageCrashKind.ImageKindProgramFolder;
    std::vector<NeighbourFile> files{
        {"README.TXT", "Dorvamantix\r\nA lemez tartalma.\r\n", ContainerTest::DosStamp(1993, 4, 5, 6, 7, 8), {"+r"}},
        {folder + "NEXT.DAT", Text(ContainerTest::IncompressibleBytes(3000, 7)),
         ContainerTest::DosStamp(1995, 6, 7, 8, 9, 10), {"+h", "+s"}},
        {"DOCS/NOTE.TXT", std::string(1300, 'n'), ContainerTest::DosStamp(1996, 7, 8, 9, 10, 12), {}},
    };
    if (test.ImageCrashKind.ImageKindLayout == ImageLayout::Diskette)
        files.push_back({"ZFILLER.DAT", std::string(size_t{DisketteFillerClusters(test)} * kDisketteClusterBytes, 'z'),
                         ContainerTest::DosStamp(1992, 3, 4, 5, 6, 8), {}});
    return files;
}

// The program's first cluster, from its slot in the diskette's root.
uint32_t DisketteProgramStart(const std::string& image, const std::string& fileName) {
    ByteString bytes(image.begin(), image.end());
    ContainerTest::FatLayout layout = ContainerTest::LayoutOf(bytes);
    std::string fcbName(11, ' ');
    size_t dot = fileName.find('.');
    fcbName.replace(0, dot, fileName.substr(0, dot));
    fcbName.replace(8, fileName.size() - dot - 1, fileName.substr(dot + 1));
    uint64_t entry = ContainerTest::EntryOffsetOf(bytes, layout.LayoutRootOffset, layout.LayoutRootEntries, fcbName);
    return entry == 0 ? 0 : ContainerTest::StartClusterAt(bytes, entry);
}

// Runs a tool that makes or changes an image; a failure is the test's.
bool RunImageTool(const std::vector<std::string>& words) {
    TubranRun run = RunCommand(words, "/");
    if (run.TubranRunExitCode == 0) return true;
    std::string line;
    for (const std::string& word : words) line += word + " ";
    ADD_FAILURE() << line << "ended with " << run.TubranRunExitCode << ": " << run.TubranRunErrors
                  << run.TubranRunOutput;
    return false;
}

bool MakeFat32ImageOf(const std::string& folder, const std::string& image) {
    std::filesystem::remove(image);
    std::vector<std::string> copy{"mcopy", "-s", "-m", "-i", image};
    for (const char* entry : {"README.TXT", "GAMES", "DOCS"}) copy.push_back(folder + "/" + entry);
    copy.push_back("::/");
    return RunImageTool({"mkfs.fat", "-C", "--invariant", "-F", "32", "-n", "TUBRAN", "-i", "1994ABCD", image,
                         std::to_string(kFat32Kilobytes)}) &&
           RunImageTool(copy);
}

uint32_t LittleEndianAt(const std::string& bytes, size_t at, size_t count) {
    uint32_t value = 0;
    for (size_t index = 0; index < count; ++index)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + index])) << (8 * index);
    return value;
}

// Where the FAT file system lies in the image file.
struct VolumePlace {
    uint64_t VolumeOffset = 0;
    uint64_t VolumeLength = 0;
};

// The partition of slot 1, or the whole image.
VolumePlace VolumePlaceIn(const std::string& image, ImageLayout layout) {
    if (layout != ImageLayout::Fat16Partition) return VolumePlace{0, image.size()};
    constexpr size_t kFirstEntry = 446;
    return VolumePlace{uint64_t{LittleEndianAt(image, kFirstEntry + 8, 4)} * kSectorBytes,
                       uint64_t{LittleEndianAt(image, kFirstEntry + 12, 4)} * kSectorBytes};
}

// The parts of a FAT volume a write can land in, from its boot sector.
struct VolumeRegions {
    uint64_t RegionsFsInformation = 0;  // FAT32's information sector, 0 when none
    uint64_t RegionsFirstFat = 0;
    uint64_t RegionsFatBytes = 0;
    uint32_t RegionsFatCount = 0;
    uint64_t RegionsRootEnd = 0;  // the fixed root directory's end; the clusters follow
};

VolumeRegions RegionsOf(const std::string& volume) {
    VolumeRegions regions;
    uint32_t sectorBytes = LittleEndianAt(volume, 11, 2);
    uint32_t reserved = LittleEndianAt(volume, 14, 2);
    uint32_t rootEntries = LittleEndianAt(volume, 17, 2);
    uint32_t fatSectors = LittleEndianAt(volume, 22, 2);
    if (fatSectors == 0) {
        fatSectors = LittleEndianAt(volume, 36, 4);
        regions.RegionsFsInformation = uint64_t{LittleEndianAt(volume, 48, 2)} * sectorBytes;
    }
    regions.RegionsFirstFat = uint64_t{reserved} * sectorBytes;
    regions.RegionsFatBytes = uint64_t{fatSectors} * sectorBytes;
    regions.RegionsFatCount = static_cast<uint8_t>(volume[16]);
    regions.RegionsRootEnd = regions.RegionsFirstFat + regions.RegionsFatCount * regions.RegionsFatBytes +
                             uint64_t{rootEntries} * 32;
    return regions;
}

std::string RegionNameAt(const VolumeRegions& regions, uint64_t offset) {
    if (regions.RegionsFsInformation != 0 && offset >= regions.RegionsFsInformation &&
        offset < regions.RegionsFsInformation + kSectorBytes)
        return "FSInfo";
    if (offset < regions.RegionsFirstFat) return "boot sector";
    for (uint32_t copy = 0; copy < regions.RegionsFatCount; ++copy)
        if (offset < regions.RegionsFirstFat + (copy + 1) * regions.RegionsFatBytes)
            return "FAT " + std::to_string(copy + 1);
    if (offset < regions.RegionsRootEnd) return "root directory";
    return "clusters";
}

// The volume as a checker that trusts the second FAT copy reads it.
std::string WithSecondFatFirst(const std::string& volume) {
    VolumeRegions regions = RegionsOf(volume);
    std::string copy = volume;
    copy.replace(regions.RegionsFirstFat, regions.RegionsFatBytes,
                 volume.substr(regions.RegionsFirstFat + regions.RegionsFatBytes, regions.RegionsFatBytes));
    return copy;
}

// Images of tens of megabytes are mostly zeros: written with holes, a copy
// for each kill point costs next to nothing.
void WriteSparseFile(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (size_t at = 0; at < bytes.size(); at += kSparseBlock) {
        size_t count = std::min(kSparseBlock, bytes.size() - at);
        const char* block = bytes.data() + at;
        if (std::all_of(block, block + count, [](char byte) { return byte == 0; })) continue;
        ASSERT_EQ(pwrite(fd, block, count, static_cast<off_t>(at)), static_cast<ssize_t>(count)) << path;
    }
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0) << path;
    close(fd);
}

// ---- what fsck.fat says ----

enum class FsckFinding { LostClusters, ChainLongerThanFile, FreeCountWrong, FatCopiesDiffer };

const char* FsckFindingName(FsckFinding finding) {
    switch (finding) {
    case FsckFinding::LostClusters: return "lost clusters";
    case FsckFinding::ChainLongerThanFile: return "chain longer than its file";
    case FsckFinding::FreeCountWrong: return "free count wrong";
    case FsckFinding::FatCopiesDiffer: return "FAT copies differ";
    }
    return "?";
}

struct FsckVerdict {
    std::set<FsckFinding> FsckFindings;
    std::vector<std::string> FsckFaults;  // what fsck.fat said that a stopped removal may not leave
};

std::string FindingsText(const std::set<FsckFinding>& findings) {
    if (findings.empty()) return "clean";
    std::string text;
    for (FsckFinding finding : findings) text += (text.empty() ? "" : ", ") + std::string(FsckFindingName(finding));
    return text;
}

// A message is a line and the indented lines under it.  Only these are
// what a stopped removal may leave; a file longer than its chain prints
// the chain's length without the ">" of a chain that runs on past it.
std::optional<FsckFinding> FindingOf(const std::string& message) {
    if (message.rfind("Reclaimed ", 0) == 0 && message.find(" unused cluster") != std::string::npos)
        return FsckFinding::LostClusters;
    if (message.rfind("Free cluster summary wrong (", 0) == 0) return FsckFinding::FreeCountWrong;
    if (message == "FATs differ but appear to be intact.\n  Using first FAT.") return FsckFinding::FatCopiesDiffer;
    size_t size = message.find("\n  File size is ");
    if (size != std::string::npos) {
        unsigned long long fileBytes = 0;
        unsigned long long chainBytes = 0;
        if (std::sscanf(message.c_str() + size, "\n  File size is %llu bytes, cluster chain length is > %llu bytes.",
                        &fileBytes, &chainBytes) == 2 &&
            fileBytes <= chainBytes)
            return FsckFinding::ChainLongerThanFile;
    }
    return std::nullopt;
}

std::vector<std::string> MessagesOf(const std::string& output, const std::string& volumeFile) {
    std::vector<std::string> messages;
    std::istringstream lines(output);
    std::string line;
    std::string summary = volumeFile + ": ";
    while (std::getline(lines, line)) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
            (line.rfind(summary, 0) == 0 && line.find(" files, ") != std::string::npos))
            continue;
        if (line.rfind("  ", 0) == 0 && !messages.empty())
            messages.back() += "\n" + line;
        else
            messages.push_back(line);
    }
    return messages;
}

// fsck.fat -n ends with 0 for a clean disk, 1 when it found what it would
// mend, and otherwise when it could not check the disk at all.
FsckVerdict CheckVolume(const std::string& volumeFile) {
    TubranRun checked = RunCommand({"fsck.fat", "-n", volumeFile}, "/");
    FsckVerdict verdict;
    std::string said = checked.TubranRunOutput + checked.TubranRunErrors;
    if (checked.TubranRunExitCode != 0 && checked.TubranRunExitCode != 1) {
        verdict.FsckFaults.push_back("fsck.fat ended with " + std::to_string(checked.TubranRunExitCode) + ": " + said);
        return verdict;
    }
    std::vector<std::string> messages = MessagesOf(said, volumeFile);
    for (const std::string& message : messages) {
        std::optional<FsckFinding> finding = FindingOf(message);
        if (finding)
            verdict.FsckFindings.insert(*finding);
        else
            verdict.FsckFaults.push_back("fsck.fat: " + message);
    }
    if ((checked.TubranRunExitCode == 1) != !messages.empty())
        verdict.FsckFaults.push_back("fsck.fat ended with " + std::to_string(checked.TubranRunExitCode) +
                                     " after: " + said);
    return verdict;
}

// ---- what mtools reads of the volume ----

struct ListedEntry {
    bool ListedDirectory = false;
    std::string ListedBytes;
    time_t ListedTime = 0;  // the DOS date and time, read in UTC
};

struct VolumeListing {
    std::map<std::string, ListedEntry> ListingEntries;  // by path from the root
    std::string ListingAttributes;                       // mattrib's recursive listing
    std::string ListingFault;                            // what mtools could not read
};

VolumeListing ListVolume(const std::string& volumeFile, const std::string& scratch) {
    VolumeListing listing;
    std::string out = scratch + "/out";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    TubranRun copied = RunCommand({"mcopy", "-s", "-m", "-n", "-i", volumeFile, "::/*", out}, "/");
    TubranRun attributes = RunCommand({"mattrib", "-/", "-i", volumeFile, "::/"}, "/");
    if (copied.TubranRunExitCode != 0 || attributes.TubranRunExitCode != 0) {
        listing.ListingFault =
            "mtools could not read the volume: " + copied.TubranRunErrors + attributes.TubranRunErrors;
        return listing;
    }
    listing.ListingAttributes = attributes.TubranRunOutput;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
        struct stat status {};
        if (lstat(entry.path().c_str(), &status) != 0) continue;
        ListedEntry listed;
        listed.ListedDirectory = S_ISDIR(status.st_mode);
        if (!listed.ListedDirectory) listed.ListedBytes = ReadHostFile(entry.path().string());
        listed.ListedTime = status.st_mtim.tv_sec;
        listing.ListingEntries[std::filesystem::relative(entry.path(), out).string()] = listed;
    }
    return listing;
}

// ---- one kill point ----

std::string DescribeWrite(const TracedWrite& write, const VolumeRegions& regions, uint64_t volumeOffset) {
    std::ostringstream text;
    text << SyscallName(write.TracedWriteNumber) << " of " << write.TracedWriteLength << " bytes at "
         << write.TracedWriteOffset;
    if (write.TracedWriteNumber == SYS_pwrite64 && write.TracedWriteOffset >= volumeOffset)
        text << " (" << RegionNameAt(regions, write.TracedWriteOffset - volumeOffset) << ")";
    return text.str();
}

// The program's state and date as a killed run may leave them.
struct ProgramFound {
    FileState ProgramState = FileState::Mixed;
    time_t ProgramTime = 0;
};

// The moments a run was under way, as DOS stamps them: to two seconds.
struct RunWindow {
    time_t WindowStart = 0;
    time_t WindowEnd = 0;
    bool Holds(time_t stamp) const { return stamp >= (WindowStart & ~time_t{1}) && stamp <= WindowEnd; }
};

// One image of a case, made once; each run gets the image as it was made.
class CaseImage {
public:
    explicit CaseImage(const ImageCrashCase& test) : m_test(test) {
        MakeTree();
        if (testing::Test::HasFailure()) return;
        std::string image = ImagePath();
        bool made = false;
        switch (test.ImageCrashKind.ImageKindLayout) {
        case ImageLayout::Diskette: made = MakeFloppyImageOf(m_scratch / "tree", image); break;
        case ImageLayout::Fat16Partition:
            made = MakeHardDiskImageOf({{m_scratch / "tree", FatBits::Sixteen, kFat16Kilobytes}}, image);
            break;
        case ImageLayout::Fat32Volume: made = MakeFat32ImageOf(m_scratch / "tree", image); break;
        }
        if (!made) return;
        m_place = VolumePlaceIn(ReadHostFile(image), test.ImageCrashKind.ImageKindLayout);
        for (const NeighbourFile& file : NeighboursOf(test))
            if (!file.NeighbourAttributes.empty()) {
                std::vector<std::string> words{"mattrib", "-i", VolumeSpec()};
                words.insert(words.end(), file.NeighbourAttributes.begin(), file.NeighbourAttributes.end());
                words.push_back("::/" + file.NeighbourPath);
                if (!RunImageTool(words)) return;
            }
        m_made = ReadHostFile(image);
        m_regions = RegionsOf(m_made.substr(m_place.VolumeOffset, m_place.VolumeLength));
    }

    bool Made() const { return !m_made.empty(); }
    const std::string& MadeBytes() const { return m_made; }
    std::string ImagePath() const { return m_scratch / m_test.ImageCrashKind.ImageKindFileName; }
    const VolumeRegions& Regions() const { return m_regions; }
    uint64_t VolumeOffset() const { return m_place.VolumeOffset; }
    void PutBack() const { WriteSparseFile(ImagePath(), m_made); }

    std::vector<std::string> KillArguments() const {
        bool diskette = m_test.ImageCrashKind.ImageKindLayout == ImageLayout::Diskette;
        std::string mapping = (diskette ? "A=" : "C=") + ImagePath() +
                              (m_test.ImageCrashKind.ImageKindLayout == ImageLayout::Fat16Partition ? "@1" : "");
        return {"--no-wait", diskette ? "--floppy" : "--drive", mapping, "--", diskette ? "A:\\" : "C:\\",
                "/KILL",     "/NOMEM",                          "/NOWR"};
    }
    TracedCommand KillCommand() const {
        std::vector<std::string> words{TUBRAN_BINARY};
        for (const std::string& word : KillArguments()) words.push_back(word);
        return TracedCommand{words, m_scratch.Path(), m_test.ImageCrashKind.ImageKindFileName, nullptr};
    }
    TubranRun RunAgain() const { return RunTubran(KillArguments(), m_scratch.Path()); }

    // The file system's bytes of the image as it now is, in a file of
    // their own for fsck.fat and mtools; the image's bytes around them
    // must be as they were made.
    std::string VolumeNow(std::vector<std::string>& faults) const {
        std::string image = ReadHostFile(ImagePath());
        if (image.size() != m_made.size()) {
            faults.push_back("the image is " + std::to_string(image.size()) + " bytes long, made " +
                             std::to_string(m_made.size()));
            return "";
        }
        uint64_t end = m_place.VolumeOffset + m_place.VolumeLength;
        if (image.compare(0, m_place.VolumeOffset, m_made, 0, m_place.VolumeOffset) != 0 ||
            image.compare(end, std::string::npos, m_made, end, std::string::npos) != 0)
            faults.push_back("the image changed outside its partition");
        return image.substr(m_place.VolumeOffset, m_place.VolumeLength);
    }
    std::string VolumeFile(const std::string& volume, const std::string& name) const {
        if (m_place.VolumeOffset == 0 && volume.size() == m_made.size() && name == "volume") return ImagePath();
        std::string path = m_scratch / name;
        WriteSparseFile(path, volume);
        return path;
    }
    std::string Scratch() const { return m_scratch.Path(); }

private:
    void MakeTree() {
        std::string tree = m_scratch / "tree";
        MakeHostDirectory(tree);
        MakeHostDirectory(tree + "/DOCS");
        if (!m_test.ImageCrashKind.ImageKindProgramFolder.empty())
            MakeHostDirectory(tree + "/" + m_test.ImageCrashKind.ImageKindProgramFolder);
        std::string program = tree + "/" + m_test.ProgramPath();
        WriteHostFile(program, Text(m_test.ImageCrashCrash.CrashCaseSample.InfectedSampleBytes));
        ContainerTest::SetModificationTime(program, ContainerTest::DosStamp(1994, 5, 6, 7, 8, 10));
        for (const NeighbourFile& file : NeighboursOf(m_test)) {
            WriteHostFile(tree + "/" + file.NeighbourPath, file.NeighbourBytes);
            ContainerTest::SetModificationTime(tree + "/" + file.NeighbourPath, file.NeighbourStamp);
        }
    }
    std::string VolumeSpec() const {
        return ImagePath() + (m_place.VolumeOffset == 0 ? "" : "@@" + std::to_string(m_place.VolumeOffset));
    }

    const ImageCrashCase& m_test;
    ScratchDirectory m_scratch;
    std::string m_made;
    VolumePlace m_place;
    VolumeRegions m_regions;
};

// What the volume must hold: the tree as the image was made with it,
// the program in one of its allowed states.
struct VolumeExpectation {
    const VolumeListing* ExpectedMade;  // of the image as made
    std::string ExpectedProgramPath;
    const InfectedSample* ExpectedSample;
};

// Every entry but the program as it was made; the program's name,
// attributes and bytes allowed, its date and time returned for the caller
// to judge.
ProgramFound CompareWithMade(const VolumeListing& now, const VolumeExpectation& expected,
                             std::vector<std::string>& faults) {
    ProgramFound found;
    if (!now.ListingFault.empty()) {
        faults.push_back(now.ListingFault);
        return found;
    }
    const VolumeListing& made = *expected.ExpectedMade;
    if (now.ListingAttributes != made.ListingAttributes)
        faults.push_back("names or attributes changed: mattrib lists\n" + now.ListingAttributes + "where it listed\n" +
                         made.ListingAttributes);
    for (const auto& [path, entry] : made.ListingEntries) {
        auto there = now.ListingEntries.find(path);
        if (there == now.ListingEntries.end()) {
            faults.push_back(path + " is gone");
            continue;
        }
        if (path == expected.ExpectedProgramPath) {
            ByteString bytes(there->second.ListedBytes.begin(), there->second.ListedBytes.end());
            found.ProgramState = StateOf(bytes, *expected.ExpectedSample);
            found.ProgramTime = there->second.ListedTime;
            if (found.ProgramState == FileState::Mixed)
                faults.push_back(path + ": " + DescribeMixedFile(bytes, *expected.ExpectedSample));
            continue;
        }
        if (there->second.ListedBytes != entry.ListedBytes) faults.push_back(path + " changed");
        if (there->second.ListedTime != entry.ListedTime)
            faults.push_back(path + " has the time " + std::to_string(there->second.ListedTime) + ", made with " +
                             std::to_string(entry.ListedTime));
    }
    for (const auto& [path, entry] : now.ListingEntries)
        if (made.ListingEntries.count(path) == 0) faults.push_back(path + " appeared");
    return found;
}

// The disk judged by fsck.fat through its first FAT, and where the
// copies differ, through its second as well.
FsckVerdict CheckDisk(const CaseImage& image, const std::string& volume, const std::string& volumeFile) {
    FsckVerdict verdict = CheckVolume(volumeFile);
    if (verdict.FsckFindings.count(FsckFinding::FatCopiesDiffer) == 0) return verdict;
    FsckVerdict second = CheckVolume(image.VolumeFile(WithSecondFatFirst(volume), "second-fat"));
    for (const std::string& fault : second.FsckFaults) verdict.FsckFaults.push_back("through the second FAT, " + fault);
    return verdict;
}

// The disk and the files of the image as it now is.
struct DiskState {
    FsckVerdict DiskVerdict;
    ProgramFound DiskProgram;
    std::vector<std::string> DiskFaults;
};

DiskState ReadDisk(const CaseImage& image, const VolumeExpectation& expected) {
    DiskState state;
    std::string volume = image.VolumeNow(state.DiskFaults);
    if (volume.empty()) return state;
    std::string volumeFile = image.VolumeFile(volume, "volume");
    state.DiskVerdict = CheckDisk(image, volume, volumeFile);
    for (const std::string& fault : state.DiskVerdict.FsckFaults) state.DiskFaults.push_back(fault);
    state.DiskProgram = CompareWithMade(ListVolume(volumeFile, image.Scratch()), expected, state.DiskFaults);
    return state;
}

// The program's date and time: the old ones, or, once it is clean, the
// time of the close of the run that wrote it.
void CheckProgramTime(const ProgramFound& program, time_t made, const RunWindow& run, bool freshAllowed,
                      std::vector<std::string>& faults, bool& fresh) {
    fresh = false;
    if (program.ProgramState == FileState::Mixed || program.ProgramTime == made) return;
    if (freshAllowed && program.ProgramState == FileState::Clean && run.Holds(program.ProgramTime)) {
        fresh = true;
        return;
    }
    faults.push_back("the program has the time " + std::to_string(program.ProgramTime) + ", made with " +
                     std::to_string(made));
}

// What a second, untraced /KILL run must make of a killed program.
bool SecondRunFinished(FileState before, FileState after) {
    if (before == FileState::DeadBody) return after == FileState::DeadBody || after == FileState::Clean;
    return after == FileState::Clean;
}

// The result of each kill point, for the table.
struct KillPointResult {
    std::string KillPointWrite;
    bool KillPointKilled = false;  // the kill landed after that write
    FileState KillPointState = FileState::Mixed;
    bool KillPointFreshStamp = false;
    std::set<FsckFinding> KillPointFindings;
    std::optional<FileState> KillPointSecondState;  // none when the killed image was not run again
    std::vector<std::string> KillPointFaults;
};

// The run to the end under the tracer: the writes to kill after.
struct ImagePlan {
    TracedRun PlanRun;
    DiskState PlanDisk;
};

ImagePlan RunToTheEnd(const CaseImage& image, const VolumeExpectation& expected) {
    ImagePlan plan;
    image.PutBack();
    plan.PlanRun = RunTraced(image.KillCommand(), 0);
    plan.PlanDisk = ReadDisk(image, expected);
    return plan;
}

KillPointResult KillAfterWrite(const CaseImage& image, const VolumeExpectation& expected, const ImagePlan& plan,
                               size_t write, time_t madeTime) {
    KillPointResult result;
    const std::vector<TracedWrite>& planned = plan.PlanRun.TracedRunWatchedWrites;
    result.KillPointWrite = DescribeWrite(planned[write - 1], image.Regions(), image.VolumeOffset());
    image.PutBack();
    RunWindow window;
    window.WindowStart = time(nullptr);
    TracedRun run = RunTraced(image.KillCommand(), write, KillCount::WritesToWatchedFile);
    window.WindowEnd = time(nullptr);
    std::vector<std::string>& faults = result.KillPointFaults;
    if (!run.TracedRunStarted || run.TracedRunLost) {
        faults.push_back("the tracer could not follow the run");
        return result;
    }
    if (!run.TracedRunKilled || run.TracedRunWatchedWrites.size() != write) {
        faults.push_back("the run ended by itself after " + std::to_string(run.TracedRunWatchedWrites.size()) +
                         " writes, with exit code " + std::to_string(run.TracedRunExitCode));
        return result;
    }
    result.KillPointKilled = true;
    // The count names the same write as in the run to the end.
    const TracedWrite& last = run.TracedRunWatchedWrites.back();
    if (last.TracedWriteOffset != planned[write - 1].TracedWriteOffset ||
        last.TracedWriteLength != planned[write - 1].TracedWriteLength)
        faults.push_back("this run's last write is " + DescribeWrite(last, image.Regions(), image.VolumeOffset()));

    DiskState killed = ReadDisk(image, expected);
    faults.insert(faults.end(), killed.DiskFaults.begin(), killed.DiskFaults.end());
    result.KillPointState = killed.DiskProgram.ProgramState;
    result.KillPointFindings = killed.DiskVerdict.FsckFindings;
    CheckProgramTime(killed.DiskProgram, madeTime, window, true, faults, result.KillPointFreshStamp);
    if (!faults.empty()) return result;

    TubranRun again = image.RunAgain();
    DiskState second = ReadDisk(image, expected);
    result.KillPointSecondState = second.DiskProgram.ProgramState;
    for (const std::string& fault : second.DiskFaults) faults.push_back("after a second run, " + fault);
    // The second run puts back the date and time it found.
    if (second.DiskProgram.ProgramState != FileState::Mixed &&
        second.DiskProgram.ProgramTime != killed.DiskProgram.ProgramTime)
        faults.push_back("a second run gave the program the time " + std::to_string(second.DiskProgram.ProgramTime) +
                         ", found with " + std::to_string(killed.DiskProgram.ProgramTime));
    if (again.TubranRunExitCode != 0 || !SecondRunFinished(result.KillPointState, second.DiskProgram.ProgramState))
        faults.push_back(std::string("the program was ") + FileStateName(result.KillPointState) +
                         ", a second run left it " + FileStateName(second.DiskProgram.ProgramState) +
                         " with exit code " + std::to_string(again.TubranRunExitCode));
    return result;
}

std::string JoinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n    " + line;
    return text;
}

std::string TableOf(const std::vector<KillPointResult>& results) {
    std::ostringstream table;
    for (size_t index = 0; index < results.size(); ++index) {
        const KillPointResult& result = results[index];
        table << "\n  write " << index + 1 << " of " << results.size() << ", " << result.KillPointWrite << ": "
              << FileStateName(result.KillPointState) << (result.KillPointFreshStamp ? " (stamped at the close)" : "")
              << "; fsck.fat: " << FindingsText(result.KillPointFindings) << "; a second run: "
              << (result.KillPointSecondState ? FileStateName(*result.KillPointSecondState) : "not run");
        for (const std::string& fault : result.KillPointFaults) table << "\n    FAULT " << fault;
    }
    return table.str();
}

class ImageCrashCases : public testing::Test {
protected:
    void SetUp() override { tzset(); }
    void TearDown() override { tzset(); }
    // The stamps that the images are made with are read in UTC, by the
    // program and by mtools alike.
    HostTest::ScopedEnvironmentVariable m_zone{"TZ", "UTC0"};
    HostTest::ScopedEnvironmentVariable m_mtools{"MTOOLS_SKIP_CHECK", "1"};
};

// What mtools reads of the image as it was made.
VolumeListing MadeListing(const CaseImage& image) {
    image.PutBack();
    std::vector<std::string> faults;
    VolumeListing made = ListVolume(image.VolumeFile(image.VolumeNow(faults), "volume"), image.Scratch());
    if (!faults.empty()) made.ListingFault += JoinedLines(faults);
    return made;
}

// The run to the end that the kill points come from: the program clean
// with its old date and time, every other entry as it was, the disk clean.
void ExpectRunToTheEndCleans(const ImagePlan& plan, time_t madeTime) {
    ASSERT_TRUE(plan.PlanRun.TracedRunStarted) << "the tracer could not start the program under ptrace";
    ASSERT_FALSE(plan.PlanRun.TracedRunLost) << "the tracer could not read the program's system calls";
    ASSERT_EQ(plan.PlanRun.TracedRunExitCode, 0);
    ASSERT_FALSE(plan.PlanRun.TracedRunWatchedWrites.empty()) << "the image was never written";
    EXPECT_TRUE(plan.PlanDisk.DiskFaults.empty()) << JoinedLines(plan.PlanDisk.DiskFaults);
    EXPECT_EQ(FindingsText(plan.PlanDisk.DiskVerdict.FsckFindings), "clean");
    EXPECT_STREQ(FileStateName(plan.PlanDisk.DiskProgram.ProgramState), FileStateName(FileState::Clean));
    EXPECT_EQ(plan.PlanDisk.DiskProgram.ProgramTime, madeTime);
}

class KilledImageRemoval : public ImageCrashCases, public testing::WithParamInterface<ImageCrashCase> {};

TEST_P(KilledImageRemoval, LeavesTheDiskSoundAndItsProgramOriginalDeadBodyOrClean) {
    const ImageCrashCase& test = GetParam();
    CaseImage image(test);
    ASSERT_TRUE(image.Made());
    if (test.ImageCrashKind.ImageKindLayout == ImageLayout::Diskette) {
        ASSERT_EQ(DisketteProgramStart(image.MadeBytes(), test.ImageCrashCrash.CrashCaseFileName),
                  kFirstDataCluster + DisketteFillerClusters(test))
            << "the filler does not take the clusters before the program";
    }
    const VolumeListing made = MadeListing(image);
    ASSERT_TRUE(made.ListingFault.empty()) << made.ListingFault;
    ASSERT_EQ(made.ListingEntries.count(test.ProgramPath()), 1u) << test.ProgramPath() << " is not in the image";
    time_t madeTime = made.ListingEntries.at(test.ProgramPath()).ListedTime;
    VolumeExpectation expected{&made, test.ProgramPath(), &test.ImageCrashCrash.CrashCaseSample};

    ImagePlan plan = RunToTheEnd(image, expected);
    ExpectRunToTheEndCleans(plan, madeTime);
    if (HasFatalFailure()) return;

    size_t writes = plan.PlanRun.TracedRunWatchedWrites.size();
    std::vector<KillPointResult> results;
    for (size_t write = 1; write <= writes; ++write)
        results.push_back(KillAfterWrite(image, expected, plan, write, madeTime));
    size_t covered = 0;
    size_t faulty = 0;
    for (const KillPointResult& result : results) {
        covered += result.KillPointKilled ? 1 : 0;
        faulty += result.KillPointFaults.empty() ? 0 : 1;
    }
    std::string table = TableOf(results);
    RecordProperty("kill_points", static_cast<int>(covered));
    std::cout << "[ kill points ] " << CaseName(test) << ": " << covered << " of " << writes << " writes" << table
              << std::endl;
    EXPECT_EQ(covered, writes);
    EXPECT_EQ(faulty, 0u) << faulty << " of " << writes << " kill points left what a stopped removal may not:" << table;
    // The first write already changes the program; after the last it is clean.
    EXPECT_NE(results.front().KillPointState, FileState::Original);
    EXPECT_EQ(results.back().KillPointState, FileState::Clean);
}

INSTANTIATE_TEST_SUITE_P(EveryImageAndVirus, KilledImageRemoval, testing::ValuesIn(EveryImageCrashCase()),
                         [](const testing::TestParamInfo<ImageCrashCase>& info) { return CaseName(info.param); });

// The judge of every kill point, on a diskette damaged on purpose: what
// a stopped removal may leave passes with its name, anything else is a
// fault, whatever fsck.fat's exit code.
TEST_F(ImageCrashCases, FsckVerdictAllowsWhatAStoppedRemovalMayLeaveAndNothingElse) {
    ScratchDirectory scratch;
    MakeHostDirectory(scratch / "tree");
    WriteHostFile(scratch / "tree/A.COM", std::string(1500, 'a'));
    WriteHostFile(scratch / "tree/B.COM", std::string(1000, 'b'));
    ASSERT_TRUE(MakeFloppyImageOf(scratch / "tree", scratch / "made.img"));
    const ByteString made = ContainerTest::ReadHostFile(scratch / "made.img");
    const ContainerTest::FatLayout layout = ContainerTest::LayoutOf(made);
    ContainerTest::FatLayout second = layout;
    second.LayoutFatOffset += (layout.LayoutRootOffset - layout.LayoutFatOffset) / 2;
    auto entryOf = [&](const char* fcbName) {
        return ContainerTest::EntryOffsetOf(made, layout.LayoutRootOffset, layout.LayoutRootEntries, fcbName);
    };
    const uint64_t a = entryOf("A       COM");
    const uint64_t b = entryOf("B       COM");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    auto setSize = [](ByteString& image, uint64_t entry, uint32_t size) {
        for (size_t index = 0; index < 4; ++index)
            image[entry + 28 + index] = static_cast<uint8_t>(size >> (8 * index));
    };
    struct DamageCase {
        const char* DamageName;
        std::function<void(ByteString&)> DamageDone;
        const char* DamageFindings;
        bool DamageIsFault;
    };
    const DamageCase cases[] = {
        {"none", [](ByteString&) {}, "clean", false},
        {"a lost cluster",
         [&](ByteString& image) {
             ContainerTest::SetFatEntry(image, layout, 100, 0xFFF);
             ContainerTest::SetFatEntry(image, second, 100, 0xFFF);
         },
         "lost clusters", false},
        {"a chain longer than its file", [&](ByteString& image) { setSize(image, a, 600); },
         "chain longer than its file", false},
        {"a lost cluster in the first FAT copy only",
         [&](ByteString& image) { ContainerTest::SetFatEntry(image, layout, 100, 0xFFF); },
         "lost clusters, FAT copies differ", false},
        {"a file longer than its chain", [&](ByteString& image) { setSize(image, a, 5000); }, "clean", true},
        {"two files in one chain",
         [&](ByteString& image) {
             ContainerTest::SetStartClusterAt(image, a, ContainerTest::StartClusterAt(image, b));
         },
         "lost clusters", true},
        {"a damaged name", [&](ByteString& image) { image[b + 1] = 0x01; }, "clean", true},
    };
    for (const DamageCase& damage : cases) {
        SCOPED_TRACE(damage.DamageName);
        ByteString image = made;
        damage.DamageDone(image);
        ContainerTest::WriteHostFile(scratch / "damaged.img", image);
        FsckVerdict verdict = CheckVolume(scratch / "damaged.img");
        EXPECT_EQ(FindingsText(verdict.FsckFindings), damage.DamageFindings);
        EXPECT_EQ(!verdict.FsckFaults.empty(), damage.DamageIsFault) << JoinedLines(verdict.FsckFaults);
    }
}

// The figure for the whole table: every image's and case's kill points,
// counted by a run to the end each (the per-case tests run side by side
// under ctest).
TEST_F(ImageCrashCases, KillPointsOverEveryImageAndCase) {
    std::map<std::string, size_t> byImage;
    size_t total = 0;
    for (const ImageCrashCase& test : EveryImageCrashCase()) {
        CaseImage image(test);
        ASSERT_TRUE(image.Made()) << CaseName(test);
        const VolumeListing made = MadeListing(image);
        ASSERT_TRUE(made.ListingFault.empty()) << made.ListingFault;
        ASSERT_EQ(made.ListingEntries.count(test.ProgramPath()), 1u) << CaseName(test);
        VolumeExpectation expected{&made, test.ProgramPath(), &test.ImageCrashCrash.CrashCaseSample};
        ImagePlan plan = RunToTheEnd(image, expected);
        ExpectRunToTheEndCleans(plan, made.ListingEntries.at(test.ProgramPath()).ListedTime);
        if (HasFatalFailure()) return;
        size_t writes = plan.PlanRun.TracedRunWatchedWrites.size();
        std::cout << "[ kill points ] " << CaseName(test) << ": " << writes << std::endl;
        byImage[test.ImageCrashKind.ImageKindName] += writes;
        total += writes;
    }
    for (const auto& [kind, writes] : byImage) std::cout << "[ kill points ] " << kind << ": " << writes << std::endl;
    RecordProperty("kill_points", static_cast<int>(total));
    std::cout << "[ kill points ] every image and case: " << total << std::endl;
}

}  // namespace
