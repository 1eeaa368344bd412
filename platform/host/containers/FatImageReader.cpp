// FAT file systems in disk images, through The Sleuth Kit.  The library
// reads the partition table, the cluster chains and the files; the
// directories are read as DOS reads them, slot after slot of 32 bytes in
// the sectors the library names for the directory (the fixed root region
// of FAT12 and FAT16 from the boot sector), so that an entry the library
// would not call an entry (a first cluster past the disk, say) is listed
// as DOS lists it, and only reading it fails.  The facts DOS shows of each
// entry (its 8.3 name, attribute byte, date, time and size) are those 32
// bytes.  A slot's metadata address for the library is its number counted
// from 3 on, sector after sector, from the first sector past the FATs.
// The geometry comes from the boot sector's parameter block, as DOS reads it.
// What cannot be read (a directory or file past the image's end, a broken
// chain, an entry DOS could not reach) the image says (Container::Gap).

#include <errno.h>

#include <tsk/libtsk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/containers/ContainerReaders.h"

namespace {

constexpr size_t kEntryLength = 32;
constexpr uint8_t kLongNameAttributes = 0x0F;
constexpr uint8_t kVolumeLabelAttribute = 0x08;
constexpr uint8_t kDirectoryAttribute = 0x10;
constexpr uint8_t kDosAttributeBits = 0x3F;
constexpr uint8_t kDeletedMark = 0xE5;
// A name whose first byte is E5h is stored with 05h there.
constexpr uint8_t kStoredE5 = 0x05;
constexpr size_t kOpenFilesKept = 4;
constexpr size_t kFatChunk = 64 * 1024;
// The names of directories the tree is built from, at most.
constexpr size_t kNamesLookedLimit = 4 * static_cast<size_t>(kContainerEntryLimit);
// The most a FAT directory can hold: 65536 entries.
constexpr uint64_t kLargestDirectoryEntries = 65536;

uint16_t Word(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
uint32_t DoubleWord(const uint8_t* bytes) { return Word(bytes) | static_cast<uint32_t>(Word(bytes + 2)) << 16; }

// The first metadata address of an entry of the disk, below it the
// library's root directory.
constexpr uint64_t kFirstEntryAddress = 3;

// The BIOS parameter block of the boot sector, and what DOS works out of it.
struct ParameterBlock {
    uint32_t BlockBytesPerSector = 0;
    uint32_t BlockSectorsPerCluster = 0;
    uint32_t BlockReservedSectors = 0;
    uint32_t BlockFatCount = 0;
    uint32_t BlockRootEntries = 0;
    uint64_t BlockTotalSectors = 0;
    uint64_t BlockSectorsPerFat = 0;
    uint32_t BlockRootCluster = 0;
    uint32_t BlockInformationSector = 0;
    // The first sector past the FATs (the root directory of FAT12 and
    // FAT16), and the first sector of cluster 2.
    uint64_t BlockFirstEntrySector = 0;
    uint64_t BlockFirstClusterSector = 0;
    uint64_t BlockClusterCount = 0;
};

bool ReadParameterBlock(const uint8_t* boot, ParameterBlock& block) {
    block.BlockBytesPerSector = Word(boot + 11);
    block.BlockSectorsPerCluster = boot[13];
    block.BlockReservedSectors = Word(boot + 14);
    block.BlockFatCount = boot[16];
    block.BlockRootEntries = Word(boot + 17);
    block.BlockTotalSectors = Word(boot + 19) != 0 ? Word(boot + 19) : DoubleWord(boot + 32);
    block.BlockSectorsPerFat = Word(boot + 22) != 0 ? Word(boot + 22) : DoubleWord(boot + 36);
    bool fat32 = Word(boot + 22) == 0;
    block.BlockRootCluster = fat32 ? DoubleWord(boot + 44) : 0;
    block.BlockInformationSector = fat32 ? Word(boot + 48) : 0;
    if (block.BlockBytesPerSector < kEntryLength || block.BlockSectorsPerCluster == 0) return false;
    uint64_t rootSectors = (static_cast<uint64_t>(block.BlockRootEntries) * kEntryLength + block.BlockBytesPerSector - 1) /
                           block.BlockBytesPerSector;
    block.BlockFirstEntrySector = block.BlockReservedSectors + block.BlockFatCount * block.BlockSectorsPerFat;
    block.BlockFirstClusterSector = block.BlockFirstEntrySector + rootSectors;
    if (block.BlockFirstClusterSector >= block.BlockTotalSectors) return false;
    block.BlockClusterCount = (block.BlockTotalSectors - block.BlockFirstClusterSector) / block.BlockSectorsPerCluster;
    return true;
}

// The image as The Sleuth Kit reads it: its own image structure first, as
// the library requires of an image it does not open itself, then the source.
struct SourceImage {
    TSK_IMG_INFO SourceImageInfo;
    const ContainerByteSource* SourceImageBytes;
    // Whether a read of the source itself failed (rather than the image
    // ending too soon), since the library last read a file for us.
    bool SourceImageFailed;
};

ssize_t ReadSourceImage(TSK_IMG_INFO* image, TSK_OFF_T offset, char* bytes, size_t count) {
    const auto* source = reinterpret_cast<SourceImage*>(image)->SourceImageBytes;
    if (offset < 0) return -1;
    int hostError = 0;
    int64_t got = source->ReadAt(static_cast<uint64_t>(offset), reinterpret_cast<uint8_t*>(bytes), count, hostError);
    if (got < 0) reinterpret_cast<SourceImage*>(image)->SourceImageFailed = true;
    return got < 0 ? -1 : static_cast<ssize_t>(got);
}

void CloseSourceImage(TSK_IMG_INFO* image) { std::free(image); }
void DescribeSourceImage(TSK_IMG_INFO*, FILE*) {}

// One raw directory entry.
struct RawEntry {
    FcbName RawName{};
    uint8_t RawAttributes = 0;
    uint32_t RawStamp = 0;
    uint32_t RawStartCluster = 0;
    uint32_t RawSize = 0;
};

RawEntry RawEntryOf(const uint8_t* bytes) {
    RawEntry entry;
    std::copy(bytes, bytes + 11, entry.RawName.begin());
    if (entry.RawName[0] == kStoredE5) entry.RawName[0] = kDeletedMark;
    entry.RawAttributes = bytes[11];
    entry.RawStamp = static_cast<uint32_t>(Word(bytes + 24)) << 16 | Word(bytes + 22);
    entry.RawStartCluster = static_cast<uint32_t>(Word(bytes + 20)) << 16 | Word(bytes + 26);
    entry.RawSize = DoubleWord(bytes + 28);
    return entry;
}

// Whether DOS could reach the entry by its stored name: a name that
// begins with a blank, or holds a control byte, a wildcard, a path
// separator or another character DOS refuses in a name, is one no DOS call
// would open, and it would be taken for a pattern or a path here.  The
// first byte 05h stands for E5h and is taken.
bool IsNameDosTakes(const uint8_t* stored) {
    static const char kRefused[] = "\"*+,./:;<=>?[\\]|";
    if (stored[0] == ' ') return false;
    for (size_t index = 0; index < 11; ++index) {
        uint8_t byte = stored[index];
        if (index == 0 && byte == kStoredE5) continue;
        if (byte < 0x20 || byte == 0x7F || std::strchr(kRefused, byte) != nullptr) return false;
    }
    return true;
}

bool IsDotName(const FcbName& name, size_t dots) {
    for (size_t index = 0; index < name.size(); ++index)
        if (name[index] != (index < dots ? '.' : ' ')) return false;
    return true;
}

// The bytes of a directory in one piece of the file system: its offset from
// the file system's first byte and its length.
struct DirectoryRun {
    uint64_t RunOffset = 0;
    uint64_t RunLength = 0;
};

// Whether the library followed a directory's cluster chain to its end.
enum class ChainOutcome { Whole, Cut };
// Whether a directory's listing goes on after an entry.
enum class ListingOutcome { GoesOn, TreeFull };

// The pieces of a directory as the library walks its cluster chain, no
// more than the largest directory FAT allows.
struct DirectoryWalk {
    std::vector<DirectoryRun>* WalkRuns = nullptr;
    uint64_t WalkBlockBytes = 0;
    uint64_t WalkBytes = 0;
    ChainOutcome WalkOutcome = ChainOutcome::Whole;
};

TSK_WALK_RET_ENUM NoteDirectoryBlock(TSK_FS_FILE*, TSK_OFF_T, TSK_DADDR_T block, char*, size_t length,
                                     TSK_FS_BLOCK_FLAG_ENUM flags, void* context) {
    auto* walk = static_cast<DirectoryWalk*>(context);
    if (walk->WalkBytes >= kLargestDirectoryEntries * kEntryLength) {
        walk->WalkOutcome = ChainOutcome::Cut;
        return TSK_WALK_STOP;
    }
    if ((flags & TSK_FS_BLOCK_FLAG_SPARSE) != 0) {
        walk->WalkOutcome = ChainOutcome::Cut;
        return TSK_WALK_STOP;
    }
    walk->WalkRuns->push_back(DirectoryRun{block * walk->WalkBlockBytes, length});
    walk->WalkBytes += length;
    return TSK_WALK_CONT;
}

class FatImage final : public Container {
public:
    FatImage(SharedByteSource source, const ContainerOpening& opening)
        : Container(opening.OpeningBudget, opening.OpeningBudgetRole, source->Length()), m_source(std::move(source)) {}
    ~FatImage() override {
        for (auto& [address, file] : m_openFiles) tsk_fs_file_close(file);
        if (m_fileSystem != nullptr) tsk_fs_close(m_fileSystem);
        if (m_volumes != nullptr) tsk_vs_close(m_volumes);
        if (m_image != nullptr) tsk_img_close(m_image);
    }
    FatImage(const FatImage&) = delete;
    FatImage& operator=(const FatImage&) = delete;

    [[nodiscard]] bool Open(uint32_t partition);

    ContainerFormat Format() const override { return m_format; }
    const ContainerTree& Tree() const override { return m_tree; }
    std::optional<FcbName> VolumeLabel() const override { return m_volumeLabel; }

    HostAttempt ReadMember(ContainerNodeIndex node, uint64_t offset, uint8_t* bytes, size_t count,
                           size_t& read) override;
    ContainerFreeSpace FreeSpace() override;

private:
    [[nodiscard]] TSK_INUM_T SlotAddress(uint64_t offset) const;
    [[nodiscard]] ChainOutcome DirectoryRuns(TSK_INUM_T address, std::vector<DirectoryRun>& runs);
    [[nodiscard]] uint64_t ClusterOffset(uint32_t cluster) const;
    [[nodiscard]] bool OpenImage();
    [[nodiscard]] bool OpenFileSystemAt(TSK_OFF_T offset);
    [[nodiscard]] bool OpenPartition(uint32_t partition);
    [[nodiscard]] uint32_t RootCluster() const;
    [[nodiscard]] bool IsClusterInRange(uint32_t cluster) const;
    void BuildTree();
    void ListDirectory(ContainerNodeIndex directory, TSK_INUM_T address, std::vector<uint32_t> ancestors,
                       std::deque<std::pair<ContainerNodeIndex, std::vector<uint32_t>>>& pending);
    void ReadDotEntries(ContainerNodeIndex directory, uint32_t startCluster);
    [[nodiscard]] ListingOutcome ListEntry(ContainerNodeIndex directory, const uint8_t* bytes, TSK_INUM_T address,
                                           const std::vector<uint32_t>& ancestors,
                                           std::deque<std::pair<ContainerNodeIndex, std::vector<uint32_t>>>& pending);
    [[nodiscard]] TSK_FS_FILE* OpenedFile(TSK_INUM_T address);
    [[nodiscard]] uint64_t CountFreeClusters();

    SharedByteSource m_source;
    ContainerFormat m_format = ContainerFormat::FatImage;
    SourceImage* m_sourceImage = nullptr;  // owned by m_image
    TSK_IMG_INFO* m_image = nullptr;
    TSK_VS_INFO* m_volumes = nullptr;
    TSK_FS_INFO* m_fileSystem = nullptr;
    uint64_t m_fileSystemOffset = 0;
    ParameterBlock m_block;
    ContainerTree m_tree;
    std::optional<FcbName> m_volumeLabel;
    // The addresses of the directories' entries, by node.
    std::vector<TSK_INUM_T> m_directoryAddresses;
    std::mutex m_lock;
    std::vector<std::pair<TSK_INUM_T, TSK_FS_FILE*>> m_openFiles;  // the one used last at the back
    std::optional<uint64_t> m_freeClusters;
    size_t m_namesLooked = 0;
};

bool FatImage::OpenImage() {
    // Zeroed, as the library's own image structures start.
    auto* image = static_cast<SourceImage*>(std::calloc(1, sizeof(SourceImage)));
    if (image == nullptr) return false;
    image->SourceImageBytes = m_source.get();
    m_image = tsk_img_open_external(image, static_cast<TSK_OFF_T>(m_source->Length()), 512, ReadSourceImage,
                                    CloseSourceImage, DescribeSourceImage);
    if (m_image == nullptr) std::free(image);
    else m_sourceImage = image;
    return m_image != nullptr;
}

// Only FAT12, FAT16 and FAT32 are file systems DOS reads.
bool FatImage::OpenFileSystemAt(TSK_OFF_T offset) {
    uint8_t boot[512] = {};
    int hostError = 0;
    if (!ReadExactly(*m_source, static_cast<uint64_t>(offset), boot, sizeof boot, hostError)) return false;
    ParameterBlock block;
    if (!ReadParameterBlock(boot, block)) return false;
    TSK_FS_INFO* fileSystem = tsk_fs_open_img(m_image, offset, TSK_FS_TYPE_FAT_DETECT);
    if (fileSystem == nullptr) {
        tsk_error_reset();
        return false;
    }
    if (fileSystem->ftype != TSK_FS_TYPE_FAT12 && fileSystem->ftype != TSK_FS_TYPE_FAT16 &&
        fileSystem->ftype != TSK_FS_TYPE_FAT32) {
        tsk_fs_close(fileSystem);
        return false;
    }
    m_fileSystem = fileSystem;
    m_fileSystemOffset = static_cast<uint64_t>(offset);
    m_block = block;
    return true;
}

uint64_t FatImage::ClusterOffset(uint32_t cluster) const {
    return m_fileSystemOffset +
           (m_block.BlockFirstClusterSector + static_cast<uint64_t>(cluster - 2) * m_block.BlockSectorsPerCluster) *
               m_block.BlockBytesPerSector;
}

// The library's metadata address of the slot at an offset of the file
// system, one that lies past the FATs.
TSK_INUM_T FatImage::SlotAddress(uint64_t offset) const {
    uint64_t firstEntryOffset = m_block.BlockFirstEntrySector * m_block.BlockBytesPerSector;
    return kFirstEntryAddress + (offset - firstEntryOffset) / kEntryLength;
}

// Partitions are numbered as DOS and Linux number them: the primary
// table's four slots 1 to 4, the logical partitions from 5 on.
bool FatImage::OpenPartition(uint32_t partition) {
    m_volumes = tsk_vs_open(m_image, 0, TSK_VS_TYPE_DOS);
    if (m_volumes == nullptr) return false;
    uint32_t nextLogical = 5;
    for (TSK_PNUM_T index = 0; index < m_volumes->part_count; ++index) {
        const TSK_VS_PART_INFO* part = tsk_vs_part_get(m_volumes, index);
        if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) continue;
        uint32_t number = part->table_num == 0 ? static_cast<uint32_t>(part->slot_num) + 1 : nextLogical++;
        if (partition != 0 && number != partition) continue;
        if (OpenFileSystemAt(static_cast<TSK_OFF_T>(part->start) * m_volumes->block_size)) return true;
        if (partition != 0) return false;
    }
    return false;
}

bool FatImage::Open(uint32_t partition) {
    tsk_error_reset();
    if (!OpenImage()) return false;
    if (partition == 0 && OpenFileSystemAt(0)) {
        m_format = ContainerFormat::FatImage;
    } else if (OpenPartition(partition)) {
        m_format = ContainerFormat::PartitionedImage;
    } else {
        return false;
    }
    BuildTree();
    return true;
}

uint32_t FatImage::RootCluster() const { return m_fileSystem->ftype == TSK_FS_TYPE_FAT32 ? m_block.BlockRootCluster : 0; }

bool FatImage::IsClusterInRange(uint32_t cluster) const {
    return cluster >= 2 && cluster < m_block.BlockClusterCount + 2;
}

// Directory by directory from the root, each listed once: a directory
// whose first cluster is that of a directory above it (a loop of the
// disk's own making) is shown empty.
void FatImage::BuildTree() {
    std::deque<std::pair<ContainerNodeIndex, std::vector<uint32_t>>> pending;
    m_directoryAddresses.assign(1, m_fileSystem->root_inum);
    ListDirectory(kContainerRoot, m_fileSystem->root_inum, {RootCluster()}, pending);
    while (!pending.empty()) {
        // Directories that share clusters could make the walk long: it
        // ends when the tree is full or the names it read are many times that.
        if (m_tree.NodeCount() > kContainerEntryLimit || m_namesLooked > kNamesLookedLimit) {
            m_tree.MarkIncomplete(ReadingGap::EntryLimit);
            break;
        }
        auto [directory, ancestors] = std::move(pending.front());
        pending.pop_front();
        ListDirectory(directory, m_directoryAddresses[directory], std::move(ancestors), pending);
    }
    m_tree.FinishNames();
}

// The pieces that hold a directory's slots, in order: the fixed root
// region of FAT12 and FAT16, sector by sector, as the boot sector places
// it; otherwise the blocks of the directory's cluster chain as the library
// follows it.
ChainOutcome FatImage::DirectoryRuns(TSK_INUM_T address, std::vector<DirectoryRun>& runs) {
    runs.clear();
    uint64_t sectorBytes = m_block.BlockBytesPerSector;
    if (address == m_fileSystem->root_inum && m_fileSystem->ftype != TSK_FS_TYPE_FAT32) {
        uint64_t rootBytes = static_cast<uint64_t>(m_block.BlockRootEntries) * kEntryLength;
        for (uint64_t done = 0; done < rootBytes; done += sectorBytes)
            runs.push_back(DirectoryRun{m_block.BlockFirstEntrySector * sectorBytes + done,
                                        std::min(sectorBytes, rootBytes - done)});
        return ChainOutcome::Whole;
    }
    TSK_FS_FILE* file = tsk_fs_file_open_meta(m_fileSystem, nullptr, address);
    if (file == nullptr) {
        tsk_error_reset();
        return ChainOutcome::Cut;
    }
    DirectoryWalk walk;
    walk.WalkRuns = &runs;
    walk.WalkBlockBytes = m_fileSystem->block_size;
    uint8_t failed = tsk_fs_file_walk(file, TSK_FS_FILE_WALK_FLAG_AONLY, NoteDirectoryBlock, &walk);
    tsk_fs_file_close(file);
    tsk_error_reset();
    return failed != 0 ? ChainOutcome::Cut : walk.WalkOutcome;
}

// A directory as DOS reads it: slot after slot in stored order up to the
// first slot never used (first byte 00h).  The directory's own bytes are
// read in the image, so every slot the disk holds is met; what could not
// be read (a cut chain, a cut image) leaves the tree incomplete, and a
// root of which nothing could be read leaves no disk at all.
void FatImage::ListDirectory(ContainerNodeIndex directory, TSK_INUM_T address, std::vector<uint32_t> ancestors,
                             std::deque<std::pair<ContainerNodeIndex, std::vector<uint32_t>>>& pending) {
    std::vector<DirectoryRun> runs;
    ChainOutcome chain = DirectoryRuns(address, runs);
    auto cutShort = [&](ReadingGap gap, bool nothingRead) {
        if (directory == kContainerRoot && nothingRead) m_tree.MarkRootUnreadable();
        m_tree.MarkIncomplete(gap);
    };
    if (runs.empty() && chain == ChainOutcome::Cut) {
        cutShort(ReadingGap::Damaged, true);
        return;
    }
    std::vector<uint8_t> bytes;
    for (const DirectoryRun& run : runs) {
        bool first = &run == &runs.front();
        if (run.RunOffset < m_block.BlockFirstEntrySector * m_block.BlockBytesPerSector) {
            cutShort(ReadingGap::Damaged, first);
            return;
        }
        bytes.assign(static_cast<size_t>(run.RunLength), 0);
        int hostError = 0;
        if (!ReadExactly(*m_source, m_fileSystemOffset + run.RunOffset, bytes.data(), bytes.size(), hostError)) {
            cutShort(m_source->ReadFailureGap(), first);
            return;
        }
        for (size_t at = 0; at + kEntryLength <= bytes.size(); at += kEntryLength) {
            if (++m_namesLooked > kNamesLookedLimit) {
                m_tree.MarkIncomplete(ReadingGap::EntryLimit);
                return;
            }
            if (bytes[at] == 0x00) return;
            if (ListEntry(directory, &bytes[at], SlotAddress(run.RunOffset + at), ancestors, pending) ==
                ListingOutcome::TreeFull)
                return;
        }
    }
    if (chain == ChainOutcome::Cut) m_tree.MarkIncomplete(ReadingGap::Damaged);
}

// One slot of a directory, as a DOS search takes it: deleted entries
// (E5h), long-name pieces (attributes 0Fh) and "." and ".." (read from the
// directory's first cluster by ReadDotEntries) are passed by, and a volume
// label is the disk's label when it stands in the root.  A file's first
// cluster is not looked at: DOS lists the entry whatever it holds, and
// only reading the file fails.
ListingOutcome FatImage::ListEntry(ContainerNodeIndex directory, const uint8_t* bytes, TSK_INUM_T address,
                                   const std::vector<uint32_t>& ancestors,
                                   std::deque<std::pair<ContainerNodeIndex, std::vector<uint32_t>>>& pending) {
    if (bytes[0] == kDeletedMark) return ListingOutcome::GoesOn;
    RawEntry raw = RawEntryOf(bytes);
    if ((raw.RawAttributes & kLongNameAttributes) == kLongNameAttributes) return ListingOutcome::GoesOn;
    if (IsDotName(raw.RawName, 1) || IsDotName(raw.RawName, 2)) return ListingOutcome::GoesOn;
    if ((raw.RawAttributes & kVolumeLabelAttribute) != 0) {
        if (directory == kContainerRoot && !m_volumeLabel) m_volumeLabel = raw.RawName;
        return ListingOutcome::GoesOn;
    }
    if (!IsNameDosTakes(bytes)) {
        m_tree.MarkIncomplete(ReadingGap::Damaged);
        return ListingOutcome::GoesOn;
    }
    bool isDirectory = (raw.RawAttributes & kDirectoryAttribute) != 0;
    ContainerEntryFacts facts{isDirectory ? ContainerNodeKind::Directory : ContainerNodeKind::File,
                              static_cast<uint8_t>(raw.RawAttributes & kDosAttributeBits), raw.RawStamp,
                              isDirectory ? 0 : raw.RawSize, address};
    std::optional<ContainerNodeIndex> added = m_tree.AddStoredEntry(directory, raw.RawName, facts);
    if (!added) return ListingOutcome::TreeFull;
    m_directoryAddresses.resize(m_tree.NodeCount(), 0);
    if (!isDirectory) return ListingOutcome::GoesOn;
    m_directoryAddresses[*added] = address;
    // A directory whose first cluster is that of a directory above it, or
    // lies outside the disk, shows empty; what the second holds is lost.
    bool loops = std::find(ancestors.begin(), ancestors.end(), raw.RawStartCluster) != ancestors.end();
    if (loops) return ListingOutcome::GoesOn;
    if (!IsClusterInRange(raw.RawStartCluster)) {
        m_tree.MarkIncomplete(ReadingGap::Damaged);
        return ListingOutcome::GoesOn;
    }
    ReadDotEntries(*added, raw.RawStartCluster);
    std::vector<uint32_t> below = ancestors;
    below.push_back(raw.RawStartCluster);
    pending.emplace_back(*added, std::move(below));
    return ListingOutcome::GoesOn;
}

// A DOS search shows the "." and ".." entries of a subdirectory as its
// first cluster holds them.
void FatImage::ReadDotEntries(ContainerNodeIndex directory, uint32_t startCluster) {
    uint8_t bytes[2 * kEntryLength] = {};
    int hostError = 0;
    if (!ReadExactly(*m_source, ClusterOffset(startCluster), bytes, sizeof bytes, hostError)) return;
    RawEntry dot = RawEntryOf(bytes);
    RawEntry dotDot = RawEntryOf(bytes + kEntryLength);
    if (!IsDotName(dot.RawName, 1) || !IsDotName(dotDot.RawName, 2)) return;
    m_tree.SetDots(directory, ContainerDotEntry{static_cast<uint8_t>(dot.RawAttributes & kDosAttributeBits), dot.RawStamp},
                   ContainerDotEntry{static_cast<uint8_t>(dotDot.RawAttributes & kDosAttributeBits), dotDot.RawStamp});
}

TSK_FS_FILE* FatImage::OpenedFile(TSK_INUM_T address) {
    for (size_t index = 0; index < m_openFiles.size(); ++index) {
        if (m_openFiles[index].first != address) continue;
        auto kept = m_openFiles[index];
        m_openFiles.erase(m_openFiles.begin() + static_cast<std::ptrdiff_t>(index));
        m_openFiles.push_back(kept);
        return kept.second;
    }
    TSK_FS_FILE* file = tsk_fs_file_open_meta(m_fileSystem, nullptr, address);
    if (file == nullptr) {
        tsk_error_reset();
        return nullptr;
    }
    if (m_openFiles.size() >= kOpenFilesKept) {
        tsk_fs_file_close(m_openFiles.front().second);
        m_openFiles.erase(m_openFiles.begin());
    }
    m_openFiles.emplace_back(address, file);
    return file;
}

HostAttempt FatImage::ReadMember(ContainerNodeIndex node, uint64_t offset, uint8_t* bytes, size_t count,
                                 size_t& read) {
    read = 0;
    const ContainerNode& entry = m_tree.Node(node);
    size_t wanted = 0;
    if (HostAttempt range = MemberReadRange(entry, offset, count, wanted); Failed(range.AttemptError) || wanted == 0)
        return range;
    std::lock_guard<std::mutex> guard(m_lock);
    m_sourceImage->SourceImageFailed = false;
    TSK_FS_FILE* file = OpenedFile(entry.NodeMemberKey);
    ssize_t got = -1;
    if (file != nullptr)
        got = tsk_fs_file_read(file, static_cast<TSK_OFF_T>(offset), reinterpret_cast<char*>(bytes), wanted,
                               TSK_FS_FILE_READ_FLAG_NONE);
    // The library fills with zeros, as if they were read, the bytes past a
    // file's first cluster that the source could not deliver.
    if (got < 0 || static_cast<size_t>(got) != wanted || m_sourceImage->SourceImageFailed) {
        tsk_error_reset();
        MarkIncomplete(m_sourceImage->SourceImageFailed ? m_source->ReadFailureGap() : ReadingGap::Damaged);
        return HostAttempt{DosError::GeneralFailure, EIO};
    }
    read = wanted;
    return AttemptSucceeded();
}

// The free clusters as the FAT marks them; a FAT32 volume's information
// sector gives the count where it holds a plausible one, as DOS takes it.
uint64_t FatImage::CountFreeClusters() {
    uint64_t clusters = m_block.BlockClusterCount;
    int hostError = 0;
    uint64_t sectorBytes = m_block.BlockBytesPerSector;
    if (m_fileSystem->ftype == TSK_FS_TYPE_FAT32 && m_block.BlockInformationSector != 0) {
        uint8_t information[512] = {};
        if (ReadExactly(*m_source, m_fileSystemOffset + m_block.BlockInformationSector * sectorBytes, information,
                        sizeof information, hostError) &&
            std::memcmp(information, "RRaA", 4) == 0 && std::memcmp(information + 484, "rrAa", 4) == 0) {
            uint32_t stated = DoubleWord(information + 488);
            if (stated <= clusters) return stated;
        }
    }
    unsigned bitsPerEntry = m_fileSystem->ftype == TSK_FS_TYPE_FAT12   ? 12
                            : m_fileSystem->ftype == TSK_FS_TYPE_FAT16 ? 16
                                                                       : 32;
    uint64_t fatStart = m_fileSystemOffset + m_block.BlockReservedSectors * sectorBytes;
    uint64_t fatLength = std::min<uint64_t>(m_block.BlockSectorsPerFat * sectorBytes, (clusters + 2) * bitsPerEntry / 8 + 2);
    // What the image does not hold counts as used.
    std::vector<uint8_t> table;
    std::vector<uint8_t> chunk(kFatChunk);
    for (uint64_t done = 0; done < fatLength;) {
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(kFatChunk, fatLength - done));
        int64_t got = m_source->ReadAt(fatStart + done, chunk.data(), wanted, hostError);
        if (got <= 0) break;
        table.insert(table.end(), chunk.begin(), chunk.begin() + got);
        done += static_cast<uint64_t>(got);
    }
    uint64_t free = 0;
    for (uint64_t cluster = 2; cluster < clusters + 2; ++cluster) {
        uint64_t at = cluster * bitsPerEntry / 8;
        if (at + (bitsPerEntry == 32 ? 4 : 2) > table.size()) break;
        uint32_t value = 0;
        if (bitsPerEntry == 12) value = (cluster & 1) != 0 ? Word(&table[at]) >> 4 : Word(&table[at]) & 0xFFF;
        else if (bitsPerEntry == 16) value = Word(&table[at]);
        else value = DoubleWord(&table[at]) & 0x0FFFFFFF;
        free += value == 0 ? 1 : 0;
    }
    return free;
}

ContainerFreeSpace FatImage::FreeSpace() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_freeClusters) m_freeClusters = CountFreeClusters();
    return ContainerFreeSpace{m_block.BlockBytesPerSector, m_block.BlockSectorsPerCluster, *m_freeClusters,
                              m_block.BlockClusterCount};
}

}  // namespace

SharedContainer OpenFatImage(SharedByteSource source, const ContainerOpening& opening) {
    auto image = std::make_shared<FatImage>(std::move(source), opening);
    if (!image->Open(opening.OpeningPartition)) return nullptr;
    return image;
}
