/*
 * Turns host folders into floppy, hard disk and CD images by running mkfs.fat, mtools and xorriso,
 * and changes or unpacks FAT images the same way. Each tool run reports its own failure to gtest
 * and returns false, and the callers pass that on at once, so a test sees the first thing that
 * went wrong. A hard disk is put together in memory: each partition is made as a file system in a
 * file of its own, filled, and appended behind a partition table written by hand.
 */
#include "tests/support/DiskImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/ProgramRuns.h"
#include "tests/support/ScratchFiles.h"

namespace {

constexpr uint32_t kSectorsPerCylinder = kHardDiskHeads * kHardDiskSectorsPerTrack;
constexpr uint32_t kPartitionTableOffset = 446;
constexpr uint32_t kPartitionEntryBytes = 16;
constexpr uint8_t kFat12PartitionType = 0x01;
constexpr uint8_t kSmallFat16PartitionType = 0x04;  // below 32 MB
constexpr uint8_t kLargeFat16PartitionType = 0x06;
constexpr uint32_t kSmallFat16Sectors = 65536;

// Runs a tool; a failure is the test's, with what the tool said.
bool RunImageTool(const std::vector<std::string>& words) {
    // mtools checks that a disk's geometry fits its size; images of a size
    // of their own are fine as they are.
    std::vector<std::string> command{"env", "MTOOLS_SKIP_CHECK=1"};
    command.insert(command.end(), words.begin(), words.end());
    // The command runs in the root folder, so paths handed to the tools must be absolute.
    TubranRun run = RunCommand(command, "/");
    if (run.TubranRunExitCode == 0) return true;
    std::string line;
    for (const std::string& word : words) line += word + " ";
    ADD_FAILURE() << line << "ended with " << run.TubranRunExitCode << ": " << run.TubranRunErrors << run.TubranRunOutput;
    return false;
}

// A directory_iterator gives no fixed order, so sorting is what makes the entries come out alike
// on each run. Falling order puts B.COM before A.COM, so the stored order differs from the
// alphabetical one.
std::vector<std::filesystem::path> InFallingNameOrder(const std::string& folder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
        return left.filename().string() > right.filename().string();
    });
    return entries;
}

// The tree below `folder` into the FAT image's directory `imageDirectory`
// ("::/" or "::/SUB/"), each directory's entries in falling name order.
bool CopyTreeInto(const std::string& image, const std::string& folder, const std::string& imageDirectory) {
    for (const std::filesystem::path& entry : InFallingNameOrder(folder)) {
        std::string imagePath = imageDirectory + entry.filename().string();
        if (std::filesystem::is_directory(entry)) {
            // The directory must exist in the image before anything is copied into it. For SUB the
            // next call then works with "::/SUB/".
            if (!RunImageTool({"mmd", "-i", image, imagePath})) return false;
            if (!CopyTreeInto(image, entry.string(), imagePath + "/")) return false;
        } else if (!RunImageTool({"mcopy", "-m", "-i", image, entry.string(), imagePath})) {
            return false;
        }
    }
    return true;
}

// A FAT file system of `kilobytes` in a file of its own, made as DOS's
// FORMAT would for a partition that starts `hiddenSectors` into its disk.
bool MakeFatFileSystem(const std::string& file, FatBits bits, uint32_t kilobytes, uint32_t hiddenSectors,
                       const std::string& label) {
    // mkfs.fat -C creates the file itself, so one left from an earlier run must go first.
    std::filesystem::remove(file);
    return RunImageTool({"mkfs.fat", "-C", "--invariant", "-F", std::to_string(static_cast<int>(bits)), "-n", label, "-i",
                         "1994ABCD", "-h", std::to_string(hiddenSectors), "-g",
                         std::to_string(kHardDiskHeads) + "/" + std::to_string(kHardDiskSectorsPerTrack), file,
                         std::to_string(kilobytes)});
}

void PutLittleEndian(std::string& bytes, size_t at, uint32_t value) {
    for (size_t index = 0; index < 4; ++index) bytes[at + index] = static_cast<char>(value >> (8 * index));
}

// A sector's address as the partition table's cylinder, head and sector
// bytes give it.
void PutCylinderHeadSector(std::string& bytes, size_t at, uint32_t sector) {
    uint32_t cylinder = sector / kSectorsPerCylinder;
    uint32_t head = sector / kHardDiskSectorsPerTrack % kHardDiskHeads;
    // Sectors count from 1 within a track, while heads and cylinders count from 0.
    uint32_t sectorInTrack = sector % kHardDiskSectorsPerTrack + 1;
    bytes[at] = static_cast<char>(head);
    // A cylinder has ten bits, and its top two share the sector's byte. Cylinder 300 puts 40h into
    // this byte and 2Ch into the next: 256 + 44.
    bytes[at + 1] = static_cast<char>(sectorInTrack | ((cylinder >> 2) & 0xC0));
    bytes[at + 2] = static_cast<char>(cylinder & 0xFF);
}

uint8_t PartitionTypeOf(const DiskPartition& partition) {
    if (partition.DiskPartitionFatBits == FatBits::Twelve) return kFat12PartitionType;
    // Two sectors to the kilobyte: 32767 KB is 65534 sectors and counts as small, 32768 KB is
    // 65536 and counts as large.
    return partition.DiskPartitionKilobytes * 2 < kSmallFat16Sectors ? kSmallFat16PartitionType : kLargeFat16PartitionType;
}

// With a unit of 63, 100 becomes 126, and 126 stays as it is.
uint32_t RoundedUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

bool MakeFloppyImageOf(const std::string& folder, const std::string& image) {
    std::filesystem::remove(image);
    return RunImageTool({"mkfs.fat", "-C", "--invariant", "-F", "12", "-n", "TUBRAN", "-i", "1994ABCD", image, "1440"}) &&
           CopyTreeInto(image, folder, "::/");
}

bool SetFatAttributes(const std::string& image, const std::string& path, const std::vector<std::string>& attributes) {
    std::vector<std::string> words{"mattrib", "-i", image};
    words.insert(words.end(), attributes.begin(), attributes.end());
    words.push_back("::/" + path);
    return RunImageTool(words);
}

bool DeleteFromFatImage(const std::string& image, const std::string& path) {
    return RunImageTool({"mdel", "-i", image, "::/" + path});
}

// -s takes subdirectories along, and -n overwrites files already in `folder` without asking.
bool CopyFatImageOut(const std::string& image, const std::string& folder) {
    std::filesystem::create_directories(folder);
    return RunImageTool({"mcopy", "-s", "-n", "-i", image, "::/*", folder});
}

// `partitions` may hold at most four entries: the fifth would begin at 446 + 64 = 510, on the
// signature. Nothing is written to `image` unless all partitions were made.
bool MakeHardDiskImageOf(const std::vector<DiskPartition>& partitions, const std::string& image) {
    // The first track is kept for the boot record, so the first partition starts on the second
    // track.
    std::string disk(kHardDiskSectorsPerTrack * kSectorBytes, '\0');
    uint32_t start = kHardDiskSectorsPerTrack;
    for (size_t slot = 0; slot < partitions.size(); ++slot) {
        const DiskPartition& partition = partitions[slot];
        uint32_t sectors = partition.DiskPartitionKilobytes * 2;
        std::string file = image + ".partition" + std::to_string(slot + 1);
        // `start` goes in as the hidden sectors, so the file system's own boot sector agrees with
        // the table entry written below.
        if (!MakeFatFileSystem(file, partition.DiskPartitionFatBits, partition.DiskPartitionKilobytes, start,
                               "PART" + std::to_string(slot + 1)) ||
            !CopyTreeInto(file, partition.DiskPartitionFolder, "::/"))
            return false;
        size_t entry = kPartitionTableOffset + kPartitionEntryBytes * slot;
        disk[entry + 4] = static_cast<char>(PartitionTypeOf(partition));
        PutCylinderHeadSector(disk, entry + 1, start);
        // The CHS end names the last sector inside the partition, hence the - 1; the length
        // further down is a plain count.
        PutCylinderHeadSector(disk, entry + 5, start + sectors - 1);
        PutLittleEndian(disk, entry + 8, start);
        PutLittleEndian(disk, entry + 12, sectors);
        // Fills the gap up to `start` with zeros, since the partition before may have ended inside
        // a track. Without it the file system would lie before the place its entry names.
        disk.resize(static_cast<size_t>(start) * kSectorBytes, '\0');
        disk += ReadHostFile(file);
        std::filesystem::remove(file);
        start = RoundedUp(start + sectors, kHardDiskSectorsPerTrack);
    }
    disk[510] = '\x55';
    disk[511] = '\xAA';
    // Brings the disk up to a whole number of cylinders.
    disk.resize(static_cast<size_t>(RoundedUp(start, kSectorsPerCylinder)) * kSectorBytes, '\0');
    WriteHostFile(image, disk);
    return true;
}

bool MakeCdImageOf(const std::string& folder, const std::string& image, CdNames names) {
    std::filesystem::remove(image);
    std::vector<std::string> words{"xorriso", "-as", "mkisofs", "-quiet", "-V", "TUBRANCD"};
    // Rock Ridge and Joliet names are asked for by these two options; the options must come before
    // the folder.
    if (names == CdNames::WithRockRidgeAndJoliet) words.insert(words.end(), {"-R", "-J"});
    words.insert(words.end(), {"-o", image, folder});
    return RunImageTool(words);
}
